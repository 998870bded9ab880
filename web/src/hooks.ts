// Small hooks shared by the panels: event subscriptions that end with the component, and a status value that
// is first asked for and then kept current by its event.
import { useEffect, useEffectEvent, useState } from "react";
import { commands, errorText, on, onSignOutEnded } from "./bridge";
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

// A status that events keep current: the page's store has it (see nativeState.ts).
export { useNativeStatus } from "./nativeState";

// Whether a user is signed in, as the native side says: asked at mount and again after each sign-out of this page;
// a sign-in or an expired session tells it at once. Null until known, and while it cannot be read.
export function useSignedIn(): boolean | null {
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [asked, setAsked] = useState(0);
  useEffect(() => onSignOutEnded(() => setAsked((n) => n + 1)), []);
  useEffect(() => {
    let gone = false;
    commands.authGetUser().then(
      (user) => !gone && setSignedIn(user !== null && user !== undefined),
      () => !gone && setSignedIn(null),
    );
    return () => {
      gone = true;
    };
  }, [asked]);
  const ignore = () => {};
  useNativeEvent(on.loginSuccess, () => setSignedIn(true), ignore);
  useNativeEvent(on.forceSignOut, () => setSignedIn(false), ignore);
  return signedIn;
}
