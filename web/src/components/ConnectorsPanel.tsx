// Settings, "Connectors": a card per managed connector with its local state (set up or not, the account), "Connect"
// (the website's connectors page in the browser), "Sync again" (the package fetched from the backend and written
// by the native side; offered to a signed-in user only) and "Remove". A callback link for a connector makes its card watch the local state until the
// sync that the link started has changed it.
import { useEffect, useState } from "react";
import { commands, errorText, type ConnectorType } from "../bridge";
import { useConnectorCards, type ConnectorCard as CardState, type WatchTiming } from "../connectorCards";
import { backendFailureText } from "../state/backend";
import { e2eAt } from "../e2e";
import { useCommand, useFailureLine } from "../hooks";
import { useNativeValue, useSignedIn } from "../nativeState";
import {
  connectorNames,
  connectorTypes,
  credentialSyncPath,
  describeLocalState,
  packageFromReply,
} from "../state/connectors";
import { ErrorLine } from "./ErrorLine";
import { SkillActions } from "./SkillActions";
import { failed } from "../state/failureText";

export { defaultWatchTiming, type WatchTiming } from "../connectorCards";

// timing: how a card watches its state after a callback link (the window's store keeps the first reader's).
export function ConnectorsPanel({ timing }: { timing?: WatchTiming }) {
  const config = useNativeValue(commands.appBuildConfig);
  const websiteUrl = config.value?.websiteUrl ?? null;
  const { cards, followFailed, refresh } = useConnectorCards(timing);
  const [error, setError] = useFailureLine(
    config.error !== null
      ? failed("Could not read the website's address", config.error)
      : followFailed !== null
        ? failed("Connections made in the browser are not followed", followFailed)
        : null,
  );
  const signedIn = useSignedIn();

  return (
    <section className="panel" aria-label="Connectors">
      <h2>Connectors</h2>
      {connectorTypes.map((type) => (
        <ConnectorCard
          key={type}
          type={type}
          websiteUrl={websiteUrl}
          signedIn={signedIn}
          card={cards[type]}
          refresh={refresh}
        />
      ))}
      <ErrorLine id="connectors-error" failure={error} onDismiss={() => setError(null)} />
    </section>
  );
}

function ConnectorCard({
  type,
  websiteUrl,
  signedIn,
  card,
  refresh: refreshCard,
}: {
  type: ConnectorType;
  websiteUrl: string | null;
  signedIn: boolean | null;
  card: CardState;
  refresh: (type: ConnectorType) => Promise<void>;
}) {
  const name = connectorNames[type];
  const state = card.state;
  // A callback link came from the browser while no one was signed in.
  const linkWhileSignedOut = card.unsynced && signedIn === false;
  // What the card's running action does, shown while it runs.
  const [doing, setDoing] = useState("");
  const [error, setError] = useFailureLine(
    card.readFailed === null ? null : failed(`Could not read whether ${name} is set up`, card.readFailed),
  );
  const command = useCommand(setError);
  const busy = command.busy;

  async function refresh(): Promise<void> {
    try {
      await refreshCard(type);
    } catch (e) {
      setError(failed(`Could not read whether ${name} is set up`, errorText(e)));
    }
  }

  const watching = card.watching && !linkWhileSignedOut;

  // Where "Connect" is, for the end-to-end tests' pointer, once it can be pressed.
  useEffect(() => {
    if (websiteUrl) e2eAt([`connector-${type}-connect`]);
  }, [type, websiteUrl]);

  async function connect() {
    if (!websiteUrl) return;
    setError(null);
    try {
      await commands.openUrl(`${websiteUrl.replace(/\/+$/, "")}/connectors`);
    } catch (e) {
      setError(failed("Could not open the connectors page", errorText(e)));
    }
  }

  function syncAgain() {
    setDoing("Syncing…");
    return command.run(`Could not sync ${name}`, async () => {
      try {
        const reply = await commands.tovikApiFetch(credentialSyncPath(type), { method: "POST" });
        const pkg = packageFromReply(reply);
        if (typeof pkg === "string") throw new Error(pkg);
        await commands.syncConnectorCredentials(pkg);
      } catch (e) {
        throw new Error(backendFailureText(errorText(e)), { cause: e });
      }
      await refresh();
    });
  }

  function remove() {
    setDoing("Removing…");
    return command.run(`Could not remove ${name}`, async () => {
      await commands.clearConnectorCredentials(type);
      await refresh();
    });
  }

  return (
    <div className="connector" id={`connector-${type}`} aria-label={name}>
      <h3>{name}</h3>
      <p id={`connector-${type}-state`}>{describeLocalState(state)}</p>
      {watching && <p id={`connector-${type}-watching`}>Waiting for the new connection…</p>}
      {busy && <p id={`connector-${type}-busy`}>{doing}</p>}
      <div className="row">
        <button type="button" id={`connector-${type}-connect`} disabled={!websiteUrl} onClick={() => void connect()}>
          Connect
        </button>
        <button
          type="button"
          id={`connector-${type}-sync`}
          disabled={busy || signedIn !== true}
          aria-describedby={signedIn === false ? `connector-${type}-sync-reason` : undefined}
          onClick={() => void syncAgain()}
        >
          Sync again
        </button>
        <button
          type="button"
          id={`connector-${type}-remove`}
          disabled={busy || !state?.exists}
          onClick={() => void remove()}
        >
          Remove
        </button>
      </div>
      {linkWhileSignedOut && (
        <p className="notice" id={`connector-${type}-signed-out-link`} role="status">
          The browser sent a {name} connection while you were signed out, so nothing was synced: sign in, then press
          Sync again.
        </p>
      )}
      {signedIn === false && (
        <p className="muted" id={`connector-${type}-sync-reason`}>
          Sign in to sync {name} from your account.
        </p>
      )}
      <SkillActions connectorType={type} />
      <ErrorLine id={`connector-${type}-error`} failure={error} onDismiss={() => setError(null)} />
    </div>
  );
}
