// The agent's chat adapter: its status ("acp:status"), start and stop.
import { useEffect, useState } from "react";
import { commands, errorText, type AcpStatus } from "../bridge";
import { e2eLine } from "../e2e";
import { canStartAcp, canStopAcp, describeAcp } from "../state/status";
import { ErrorLine } from "./ErrorLine";

export interface AcpStatusHandle {
  status: AcpStatus | null;
  setStatus: (s: AcpStatus) => void;
  error: string | null;
  setError: (e: string | null) => void;
}

export function AgentPanel({ acp }: { acp: AcpStatusHandle }) {
  const [busy, setBusy] = useState(false);
  const status = acp.status;
  const startable = !busy && canStartAcp(status);
  const stoppable = !busy && canStopAcp(status);

  const kind = status?.kind;
  useEffect(() => {
    if (kind) e2eLine("agent", kind);
  }, [kind]);

  async function start() {
    setBusy(true);
    acp.setError(null);
    try {
      acp.setStatus(await commands.acpStart());
    } catch (e) {
      // The native side keeps "starting" after a start of ours fails, with nothing running: the panel shows the
      // failure as the state it is, until the next status.
      const message = errorText(e);
      acp.setStatus({ kind: "error", message });
      acp.setError("Could not start the agent: " + message);
    } finally {
      setBusy(false);
    }
  }

  async function stop() {
    setBusy(true);
    acp.setError(null);
    try {
      await commands.acpStop();
    } catch (e) {
      acp.setError("Could not stop the agent: " + errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" aria-label="Agent">
      <h2>Agent</h2>
      <p id="acp-status" data-kind={status?.kind ?? "unknown"}>
        {describeAcp(status)}
      </p>
      <div className="row">
        <button
          type="button"
          id="acp-start"
          accessKey="a"
          title="Start the agent (Alt+A)"
          disabled={!startable}
          onClick={() => void start()}
        >
          Start agent
        </button>
        <button type="button" id="acp-stop" disabled={!stoppable} onClick={() => void stop()}>
          Stop agent
        </button>
      </div>
      <ErrorLine id="acp-error" text={acp.error} onDismiss={() => acp.setError(null)} />
    </section>
  );
}
