// Small hooks shared by the panels: event subscriptions that end with the component, and a command run by a
// control. The native side's statuses are in the page's store (nativeState.ts).
import { useEffect, useEffectEvent, useState } from "react";
import { errorText } from "./bridge";
import type { Unlisten } from "./ipc";

// Subscribes once for the component's life (subscribe is one of the fixed functions of bridge.ts). The handler
// may change between renders; the latest one is called.
export function useNativeEvent<T>(
  subscribe: (handler: (value: T) => void) => Promise<Unlisten>,
  handler: (value: T) => void,
  onError: (text: string) => void,
): void {
  const onValue = useEffectEvent(handler);
  const onFailure = useEffectEvent(onError);
  useEffect(() => {
    let stop: Unlisten | null = null;
    let gone = false;
    subscribe((v) => {
      if (!gone) onValue(v);
    }).then(
      (u) => {
        if (gone) u();
        else stop = u;
      },
      (e: unknown) => {
        if (!gone) onFailure(errorText(e));
      },
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [subscribe]);
}

// A command run by a control: busy while it runs, and its failure as "<failure>: <the native side's text>", which
// an ErrorLine words through the failure table. run answers the work's result, or undefined when it failed.
// onError takes the failures instead of the hook's own error (a panel that shows them with others); null clears it.
export function useCommand(onError?: (text: string | null) => void): {
  busy: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  run: <T>(failure: string, work: () => Promise<T>) => Promise<T | undefined>;
} {
  const [busy, setBusy] = useState(false);
  const [own, setOwn] = useState<string | null>(null);
  const setError = onError ?? setOwn;
  async function run<T>(failure: string, work: () => Promise<T>): Promise<T | undefined> {
    setBusy(true);
    setError(null);
    try {
      return await work();
    } catch (e) {
      setError(`${failure}: ${errorText(e)}`);
      return undefined;
    } finally {
      setBusy(false);
    }
  }
  return { busy, error: onError ? null : own, setError, run };
}
