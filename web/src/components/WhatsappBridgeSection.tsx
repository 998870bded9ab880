// The WhatsApp CRM bridge inside the Sales agent section: its switch (sales_agent_bridge_set_enabled, which also
// restarts the agent's gateway and the sales agent, so it can take a while), the facts of its state, and what the
// last switch did, step by step.
import { useState } from "react";
import { commands, errorText } from "../bridge";
import { e2eLine } from "../e2e";
import { useFailureLine } from "../hooks";
import { useBridgeInfo, useGatewayStatus, useSalesAgentStatus } from "../nativeState";
import {
  bridgeStepSettled,
  bridgeSwitchSteps,
  describeBridgeManaged,
  type BridgeSwitchReport,
} from "../state/salesAgent";
import { CheckAgain } from "./CheckAgain";
import { ErrorLine, InlineFailure } from "./ErrorLine";
import { failed } from "../state/failureText";

// Who a step's failure is about, for the failure's sentence.
const STEP_CONTEXT = { setting: undefined, gateway: "gateway", "sales-agent": "sales agent" } as const;

export function WhatsappBridgeSection() {
  const bridge = useBridgeInfo();
  const info = bridge.status;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useFailureLine(
    bridge.readFailed === null ? null : failed("Could not read the bridge's state", bridge.readFailed),
  );
  // The last switch; a restarted child's step is held here once its status has settled, and follows the page's
  // reading of that status until then.
  const [report, setReport] = useState<BridgeSwitchReport | null>(null);
  const gateway = useGatewayStatus();
  const salesAgent = useSalesAgentStatus();
  const gatewayNow = gateway.status ?? gateway.readFailed;
  const salesAgentNow = salesAgent.status ?? salesAgent.readFailed;
  const gatewaySettles = report !== null && report.gateway === null && bridgeStepSettled(gatewayNow);
  const salesAgentSettles = report !== null && report.salesAgent === null && bridgeStepSettled(salesAgentNow);
  if (report && (gatewaySettles || salesAgentSettles))
    setReport({
      ...report,
      gateway: gatewaySettles ? gatewayNow : report.gateway,
      salesAgent: salesAgentSettles ? salesAgentNow : report.salesAgent,
    });
  const shown = report && {
    ...report,
    gateway: report.gateway ?? gatewayNow,
    salesAgent: report.salesAgent ?? salesAgentNow,
  };

  async function toggle(enabled: boolean) {
    setBusy(true);
    setReport(null);
    try {
      await bridge.command(() => commands.salesAgentBridgeSetEnabled(enabled));
      setReport({ enabled, failure: null, gateway: null, salesAgent: null });
    } catch (e) {
      const failure = errorText(e);
      e2eLine("sales-agent-bridge-error", failure);
      setReport({ enabled, failure, gateway: null, salesAgent: null });
      // A failed switch may still have saved the new state: show what is on disk now.
      await bridge.again();
    } finally {
      setBusy(false);
    }
  }

  const steps = shown ? bridgeSwitchSteps(shown) : [];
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
      {!busy && <CheckAgain id="sales-agent-bridge-check-again" reading={bridge} />}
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
                {s.failure ? <InlineFailure failure={s.failure} context={STEP_CONTEXT[s.step]} /> : s.text}
              </dd>
            </div>
          ))}
        </dl>
      )}
      <ErrorLine id="sales-agent-bridge-error" failure={error} onDismiss={() => setError(null)} />
    </div>
  );
}
