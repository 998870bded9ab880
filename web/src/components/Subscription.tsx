// The signed-in user's subscription state, asked of the backend through tovik_api_fetch (the native side adds
// the session token and the user's email). Asked again for each user and on "Check again".
import { useEffect, useMemo, useState } from "react";
import { commands } from "../bridge";
import { e2eLine } from "../e2e";
import { useAnswer } from "../hooks";
import { backendFailureText, readSubscription, SUBSCRIPTION_PATH, type Subscription } from "../state/backend";
import { ErrorLine } from "./ErrorLine";
import { failed } from "../state/failureText";

const shown: Readonly<Record<"active" | "none", string>> = {
  active: "Subscription: active",
  none: "Subscription: none",
};

export function SubscriptionLine({ userId }: { userId: number }) {
  const [round, setRound] = useState(0);
  const asked = useAnswer(`${userId} ${round}`, () => commands.tovikApiFetch(SUBSCRIPTION_PATH));
  const state = useMemo<Subscription | null>(
    () =>
      asked.error !== null
        ? { kind: "failed", text: backendFailureText(asked.error) }
        : asked.value === null
          ? null
          : readSubscription(asked.value),
    [asked],
  );
  useEffect(() => {
    if (state) e2eLine("subscription", state.kind);
  }, [state]);

  const again = (
    <button type="button" className="link" id="subscription-again" onClick={() => setRound((r) => r + 1)}>
      Check again
    </button>
  );
  if (state?.kind === "failed")
    return (
      <ErrorLine id="subscription-error" failure={failed("Could not read your subscription", state.text)}>
        {again}
      </ErrorLine>
    );
  return (
    <p id="subscription" className="muted" data-kind={state?.kind ?? "loading"}>
      {state === null
        ? "Subscription: checking…"
        : state.kind === "other"
          ? `Subscription: ${state.text}`
          : shown[state.kind]}
    </p>
  );
}
