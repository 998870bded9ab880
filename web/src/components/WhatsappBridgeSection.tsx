// The WhatsApp CRM bridge inside the Sales agent section: its switch (sales_agent_bridge_set_enabled, which also
// restarts the agent's gateway and the sales agent, so it can take a while), the facts of its state, and what the
// last switch did, step by step.
import { useEffect, useState } from "react";
import { commands, errorText, on, type BridgeInfo } from "../bridge";
import { e2eLine } from "../e2e";
import { useNativeEvent } from "../hooks";
import {
  bridgeStepSettled,
  bridgeSwitchSteps,
  describeBridgeManaged,
  type BridgeSwitchReport,
} from "../state/salesAgent";
import { ErrorLine, InlineFailure } from "./ErrorLine";

// Who a step's failure is about, for the failure's sentence.
const STEP_CONTEXT = { setting: undefined, gateway: "gateway", "sales-agent": "sales agent" } as const;

export function WhatsappBridgeSection() {
  const [info, setInfo] = useState<BridgeInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<BridgeSwitchReport | null>(null);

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

  // A restarted child that is still coming up is followed until its status settles; an event is newer than any
  // answer to the reading below.
  useNativeEvent(
    on.gatewayStatus,
    (gateway) => setReport((r) => (r && !bridgeStepSettled(r.gateway) ? { ...r, gateway } : r)),
    (text) => setError(`The gateway's status after a switch is not followed: ${text}`),
  );
  useNativeEvent(
    on.salesAgentStatus,
    (salesAgent) => setReport((r) => (r && !bridgeStepSettled(r.salesAgent) ? { ...r, salesAgent } : r)),
    (text) => setError(`The sales agent's status after a switch is not followed: ${text}`),
  );

  function readStatuses() {
    const keep = (part: "gateway" | "salesAgent", value: BridgeSwitchReport[typeof part]) =>
      setReport((r) => (r && r[part] === null ? { ...r, [part]: value } : r));
    commands.gatewayStatus().then(
      (s) => keep("gateway", s),
      (e: unknown) => keep("gateway", errorText(e)),
    );
    commands.salesAgentInfo().then(
      (s) => keep("salesAgent", s),
      (e: unknown) => keep("salesAgent", errorText(e)),
    );
  }

  async function toggle(enabled: boolean) {
    setBusy(true);
    setError(null);
    setReport(null);
    try {
      setInfo(await commands.salesAgentBridgeSetEnabled(enabled));
      setReport({ enabled, failure: null, gateway: null, salesAgent: null });
    } catch (e) {
      const failure = errorText(e);
      e2eLine("sales-agent-bridge-error", failure);
      setReport({ enabled, failure, gateway: null, salesAgent: null });
      // A failed switch may still have saved the new state: show what is on disk now.
      try {
        setInfo(await commands.salesAgentBridge());
      } catch {
        // The steps above say enough.
      }
    } finally {
      setBusy(false);
    }
    readStatuses();
  }

  const steps = report ? bridgeSwitchSteps(report) : [];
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
      {steps.length > 0 && (
        <dl className="facts bridge-steps" id="sales-agent-bridge-steps" aria-label="What the last switch did">
          {steps.map((s) => (
            <div key={s.step} className="fact" data-outcome={s.outcome}>
              <dt>{s.label}</dt>
              <dd id={`sales-agent-bridge-step-${s.step}`} role={s.outcome === "failed" ? "alert" : undefined}>
                {s.outcome === "failed" ? <InlineFailure text={s.text} context={STEP_CONTEXT[s.step]} /> : s.text}
              </dd>
            </div>
          ))}
        </dl>
      )}
      <ErrorLine id="sales-agent-bridge-error" text={error} onDismiss={() => setError(null)} />
    </div>
  );
}
