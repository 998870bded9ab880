// The WhatsApp CRM bridge inside the Sales agent section: its switch (sales_agent_bridge_set_enabled, which also
// restarts the agent's gateway and the sales agent, so it can take a while) and the facts of its state.
import { useEffect, useState } from "react";
import { commands, errorText, type BridgeInfo } from "../bridge";
import { e2eLine } from "../e2e";
import { describeBridgeError, describeBridgeManaged } from "../state/salesAgent";
import { ErrorLine } from "./ErrorLine";

export function WhatsappBridgeSection() {
  const [info, setInfo] = useState<BridgeInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    commands.salesAgentBridge().then(
      (i) => live && setInfo(i),
      (e) => live && setError(`Could not read the bridge's state: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (info) e2eLine("sales-agent-bridge", info.enabled ? "on" : "off");
  }, [info]);

  async function toggle(enabled: boolean) {
    setBusy(true);
    setError(null);
    try {
      setInfo(await commands.salesAgentBridgeSetEnabled(enabled));
    } catch (e) {
      const words = describeBridgeError(errorText(e));
      e2eLine("sales-agent-bridge-error", words);
      setError(words);
      // A failed switch may still have saved the new state: show what is on disk now.
      try {
        setInfo(await commands.salesAgentBridge());
      } catch {
        // The error above says enough.
      }
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="subsection" role="group" aria-label="WhatsApp CRM bridge">
      <h3>WhatsApp CRM bridge</h3>
      <label className="row">
        <input
          type="checkbox"
          role="switch"
          id="sales-agent-bridge-switch"
          accessKey="w"
          checked={info?.enabled ?? false}
          aria-checked={info?.enabled ?? false}
          disabled={busy || info === null}
          onChange={(e) => void toggle(e.target.checked)}
        />
        WhatsApp CRM bridge
      </label>
      {busy && (
        <p className="notice" id="sales-agent-bridge-busy">
          Switching the bridge and restarting the gateway and the sales agent…
        </p>
      )}
      {info && (
        <dl className="facts">
          <dt>Bridge address</dt>
          <dd id="sales-agent-bridge-url">{info.gatewayUrl}</dd>
          <dt>Managed</dt>
          <dd id="sales-agent-bridge-managed">{describeBridgeManaged(info)}</dd>
          <dt>Secret</dt>
          <dd id="sales-agent-bridge-secret">{info.secretGenerated ? "generated" : "not generated yet"}</dd>
        </dl>
      )}
      <ErrorLine id="sales-agent-bridge-error" text={error} onDismiss={() => setError(null)} />
    </div>
  );
}
