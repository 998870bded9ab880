// Settings, "Connectors": a card per managed connector with its local state (set up or not, the account), "Connect"
// (the website's connectors page in the browser), "Sync again" (the package fetched from the backend and written
// by the native side; offered to a signed-in user only) and "Remove". A callback link for a connector makes its card watch the local state until the
// sync that the link started has changed it.
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { commands, errorText, on, type ConnectorCredentialLocalState, type ConnectorType } from "../bridge";
import { backendFailureText } from "../state/backend";
import { e2eAt, e2eLine } from "../e2e";
import { useAnswer, useCommand, useFailureLine, useNativeEvent } from "../hooks";
import { useNativeValue, useSignedIn } from "../nativeState";
import {
  callbackConnector,
  connectorNames,
  connectorTypes,
  credentialSyncPath,
  describeLocalState,
  packageFromReply,
  stateChanged,
} from "../state/connectors";
import { ErrorLine } from "./ErrorLine";
import { SkillActions } from "./SkillActions";

// How a card watches its state after a callback link: every intervalMs, for at most limitMs.
export interface WatchTiming {
  intervalMs: number;
  limitMs: number;
}
export const defaultWatchTiming: WatchTiming = { intervalMs: 1000, limitMs: 30000 };

export function ConnectorsPanel({ timing = defaultWatchTiming }: { timing?: WatchTiming }) {
  const config = useNativeValue(commands.appBuildConfig);
  const websiteUrl = config.value?.websiteUrl ?? null;
  const [callbacks, setCallbacks] = useState<Record<ConnectorType, number>>({ norqstore: 0, norquil: 0 });
  const [error, setError] = useFailureLine(
    config.error === null ? null : `Could not read the website's address: ${config.error}`,
  );
  const signedIn = useSignedIn();
  // The connectors whose callback link came while no one was signed in: nothing was synced from it.
  const [unsynced, setUnsynced] = useState<Record<ConnectorType, boolean>>({ norqstore: false, norquil: false });

  useNativeEvent(
    on.deepLinkReceived,
    (url) => {
      const type = callbackConnector(url);
      if (!type) return;
      if (signedIn === false) setUnsynced((u) => ({ ...u, [type]: true }));
      else setCallbacks((c) => ({ ...c, [type]: c[type] + 1 }));
    },
    (text) => setError(`Connections made in the browser are not followed: ${text}`),
  );
  // The native side's word that a link synced nothing for want of a sign-in (the page may not have known yet
  // whether anyone was signed in when the link came).
  useNativeEvent(
    on.connectorSignInNeeded,
    (type) => {
      const known = connectorTypes.find((t) => t === type);
      if (known) setUnsynced((u) => ({ ...u, [known]: true }));
    },
    (text) => setError(`Connections made in the browser are not followed: ${text}`),
  );

  return (
    <section className="panel" aria-label="Connectors">
      <h2>Connectors</h2>
      {connectorTypes.map((type) => (
        <ConnectorCard
          key={type}
          type={type}
          websiteUrl={websiteUrl}
          signedIn={signedIn}
          callbacks={callbacks[type]}
          linkWhileSignedOut={unsynced[type] && signedIn === false}
          timing={timing}
        />
      ))}
      <ErrorLine id="connectors-error" text={error} onDismiss={() => setError(null)} />
    </section>
  );
}

// For the end-to-end tests: a connector's state as the card shows it.
function told(type: ConnectorType, s: ConnectorCredentialLocalState) {
  e2eLine("connector-state", `${type} ${s.exists ? "set-up" : "not-set-up"} ${s.accountName ?? ""}`.trimEnd());
}

function ConnectorCard({
  type,
  websiteUrl,
  signedIn,
  callbacks,
  linkWhileSignedOut,
  timing,
}: {
  type: ConnectorType;
  websiteUrl: string | null;
  signedIn: boolean | null;
  callbacks: number;
  // A callback link came from the browser while no one was signed in.
  linkWhileSignedOut: boolean;
  timing: WatchTiming;
}) {
  const name = connectorNames[type];
  // The state as first read, then as read again after an action or a callback link.
  const first = useAnswer(type, () => commands.connectorLocalState(type));
  const [later, setLater] = useState<ConnectorCredentialLocalState | null>(null);
  const state = later ?? first.value;
  // What the card's running action does, shown while it runs.
  const [doing, setDoing] = useState("");
  const [settled, setSettled] = useState(0);
  const [error, setError] = useFailureLine(
    first.error === null ? null : `Could not read whether ${name} is set up: ${first.error}`,
  );
  const latest = useRef<ConnectorCredentialLocalState | null>(null);
  const command = useCommand(setError);
  const busy = command.busy;
  useEffect(() => {
    if (!first.value) return;
    latest.current ??= first.value;
    told(type, first.value);
  }, [type, first.value]);

  const show = (s: ConnectorCredentialLocalState) => {
    latest.current = s;
    setLater(s);
    told(type, s);
  };

  async function refresh(): Promise<void> {
    try {
      show(await commands.connectorLocalState(type));
    } catch (e) {
      setError(`Could not read whether ${name} is set up: ${errorText(e)}`);
    }
  }

  const showFromEffect = useEffectEvent(show);

  // After a callback link: ask again every interval until the state changes or the limit has passed. The watch of
  // callback number n has ended once settled reaches n.
  const watching = callbacks > settled && !linkWhileSignedOut;
  useEffect(() => {
    if (callbacks === 0) return;
    const before = latest.current;
    const started = Date.now();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let gone = false;
    const tick = () => {
      commands.connectorLocalState(type).then(
        (s) => next(s),
        () => next(null),
      );
    };
    const next = (s: ConnectorCredentialLocalState | null) => {
      if (gone) return;
      if (s && stateChanged(before, s)) {
        showFromEffect(s);
        setSettled(callbacks);
      } else if (Date.now() - started + timing.intervalMs > timing.limitMs) {
        setSettled(callbacks);
      } else {
        timer = setTimeout(tick, timing.intervalMs);
      }
    };
    timer = setTimeout(tick, timing.intervalMs);
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [type, callbacks, timing.intervalMs, timing.limitMs]);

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
      setError(`Could not open the connectors page: ${errorText(e)}`);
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
      <ErrorLine id={`connector-${type}-error`} text={error} onDismiss={() => setError(null)} />
    </div>
  );
}
