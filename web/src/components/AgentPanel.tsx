// The agent's chat adapter: its status ("acp:status"), start and stop.
import { useEffect, useState } from "react";
import { commands, errorText, type AcpStatus } from "../bridge";
import { e2eLine } from "../e2e";
import { canStartAcp, describeAcp } from "../state/status";
import { ErrorLine } from "./ErrorLine";

export interface AcpStatusHandle {
  status: AcpStatus | null;
  setStatus: (s: AcpStatus) => void;
  error: string | null;
  setError: (e: string | null) => void;
}

export function AgentPanel({ acp }: { acp: AcpStatusHandle }) {
  const [busy, setBusy] = useState(false);
  // A start of ours that failed leaves the status at "starting" with nothing running; it may be tried again.
  const [startFailed, setStartFailed] = useState(false);
  const status = acp.status;
  const startable = !busy && (canStartAcp(status) || (startFailed && status?.kind === "starting"));

  const kind = status?.kind;
  useEffect(() => {
    if (kind) e2eLine("agent", kind);
  }, [kind]);

  async function start() {
    setBusy(true);
    acp.setError(null);
    try {
      acp.setStatus(await commands.acpStart());
      setStartFailed(false);
    } catch (e) {
      setStartFailed(true);
      acp.setError("Could not start the agent: " + errorText(e));
    } finally {
      setBusy(false);
    }
  }

  async function stop() {
    setBusy(true);
    acp.setError(null);
    try {
      await commands.acpStop();
      setStartFailed(false);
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
        <button
          type="button"
          id="acp-stop"
          disabled={busy || !status || status.kind === "idle"}
          onClick={() => void stop()}
        >
          Stop agent
        </button>
      </div>
      <ErrorLine id="acp-error" text={acp.error} onDismiss={() => acp.setError(null)} />
    </section>
  );
}
