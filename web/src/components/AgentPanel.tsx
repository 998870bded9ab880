// The agent's chat adapter: its status ("acp:status"), start and stop.
import { useEffect, useState } from "react";
import { commands, errorText, type AcpStatus } from "../bridge";
import { e2eAt, e2eLine } from "../e2e";
import { agentFailureText, canStartAcp, canStopAcp, describeAcp, STOPPED_BEFORE_READY } from "../state/status";
import { CheckAgain, type Reading } from "./CheckAgain";
import { ErrorLine, StatusFailure } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

export interface AcpStatusHandle extends Reading {
  status: AcpStatus | null;
  setStatus: (s: AcpStatus) => void;
  command: <T extends AcpStatus>(send: () => Promise<T>) => Promise<T>;
  error: Failed | null;
  setError: (e: Failed | null) => void;
}

export function AgentPanel({ acp }: { acp: AcpStatusHandle }) {
  // Our own start and stop calls in flight. A stop is taken at any moment of a start: the start then ends with it.
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const status = acp.status;
  const startable = !starting && !stopping && canStartAcp(status, acp.readFailed);
  const stoppable = !stopping && (starting || canStopAcp(status));

  const kind = status?.kind;
  useEffect(() => {
    if (kind) e2eLine("agent", kind);
  }, [kind]);
  useEffect(() => {
    if (stoppable) e2eAt(["acp-stop"]);
  }, [stoppable, kind]);

  async function start() {
    setStarting(true);
    acp.setError(null);
    try {
      await acp.command(commands.acpStart);
    } catch (e) {
      // A start the user stopped is no failure: the stop has already brought the status back to idle. Otherwise
      // the native side keeps "starting" after a start of ours fails, with nothing running: the status line shows
      // the failure as the state it is, until the next status.
      const message = agentFailureText(errorText(e));
      if (message !== STOPPED_BEFORE_READY) acp.setStatus({ kind: "error", message });
    } finally {
      setStarting(false);
    }
  }

  async function stop() {
    setStopping(true);
    acp.setError(null);
    try {
      await commands.acpStop();
    } catch (e) {
      acp.setError(failed("Could not stop the agent", agentFailureText(errorText(e))));
    } finally {
      setStopping(false);
    }
  }

  return (
    <section className="panel" aria-label="Agent">
      <h2>Agent</h2>
      <p
        id="acp-status"
        data-kind={status?.kind ?? "unknown"}
        className={kind === "error" ? "error failure-line" : undefined}
        role={kind === "error" ? "alert" : undefined}
      >
        {status?.kind === "error" ? (
          <StatusFailure message={status.message} context="agent" otherwise="Failed." />
        ) : (
          describeAcp(status)
        )}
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
        <CheckAgain id="acp-check-again" reading={acp} />
      </div>
      <ErrorLine id="acp-error" failure={acp.error} context="agent" onDismiss={() => acp.setError(null)} />
    </section>
  );
}
