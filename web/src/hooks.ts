// Small hooks shared by the panels: event subscriptions that end with the component, and a command run by a
// control. The native side's statuses are in the page's store (nativeState.ts).
import { useEffect, useEffectEvent, useState } from "react";
import { errorText } from "./bridge";
import { useFirstReads } from "./firstReads";
import type { Unlisten } from "./ipc";
import { failed, type Failed } from "./state/failureText";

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

// The page's one way of running a command for the user: busy while it runs, and its failure as a value (what failed,
// in the page's words, and the native side's text), which an ErrorLine words through the failure table. run answers
// the work's result, or undefined when it failed. onError takes the failures instead of the hook's own error (a panel
// that shows them with others); null clears it.
export function useCommand(onError?: (failure: Failed | null) => void): {
  busy: boolean;
  error: Failed | null;
  setError: (failure: Failed | null) => void;
  run: <T>(what: string | null, work: () => Promise<T>) => Promise<T | undefined>;
} {
  const [busy, setBusy] = useState(false);
  const [own, setOwn] = useState<Failed | null>(null);
  const setError = onError ?? setOwn;
  async function run<T>(what: string | null, work: () => Promise<T>): Promise<T | undefined> {
    setBusy(true);
    setError(null);
    try {
      return await work();
    } catch (e) {
      setError(failed(what, errorText(e)));
      return undefined;
    } finally {
      setBusy(false);
    }
  }
  return { busy, error: onError ? null : own, setError, run };
}

// The answer to a question asked of the native side about one thing (a file's thumbnail, a user's subscription):
// asked when the component first shows it and again whenever key changes; an answer for an earlier key is dropped.
// Until the answer for the current key has come, value and error are both null; error is the native side's text.
export function useAnswer<T>(key: string, ask: () => Promise<T>): { value: T | null; error: string | null } {
  const [answer, setAnswer] = useState<{ key: string; value: T | null; error: string | null } | null>(null);
  const asking = useEffectEvent(ask);
  // A screen being made is shown once the first answer has come.
  const firstRead = useFirstReads();
  useEffect(() => {
    let gone = false;
    const reading = asking().then(
      (value) => !gone && setAnswer({ key, value, error: null }),
      (e: unknown) => !gone && setAnswer({ key, value: null, error: errorText(e) }),
    );
    firstRead(reading);
    return () => {
      gone = true;
    };
  }, [key, firstRead]);
  return answer?.key === key ? answer : NOT_YET;
}

const NOT_YET = { value: null, error: null } as const;

// A panel's failure line: the failure to read what the panel shows (reading, in words; null: none), until the
// panel has a failure of its own or the line is put away; setError(null) puts away what is shown, and a different
// failure to read shows again.
export function useFailureLine(reading: Failed | null): [Failed | null, (failure: Failed | null) => void] {
  const [own, setOwn] = useState<Failed | null>(null);
  const [dismissed, setDismissed] = useState<Failed | null>(null);
  const setError = (failure: Failed | null) => {
    setOwn(failure);
    if (failure === null) setDismissed(reading);
  };
  const same =
    reading !== null && dismissed !== null && reading.what === dismissed.what && reading.native === dismissed.native;
  return [own ?? (reading !== null && !same ? reading : null), setError];
}
