// The agent's local gateway: its status ("gateway:status"), start, stop, and the forced start that ends the
// program holding the gateway's port; its API key, masked, with copy.
import { useEffect } from "react";
import { commands } from "../bridge";
import { e2eLine } from "../e2e";
import { useCommand } from "../hooks";
import { useGatewayStatus } from "../nativeState";
import { describeGateway } from "../state/status";
import { ErrorLine, StatusFailure } from "./ErrorLine";
import { CheckAgain } from "./CheckAgain";
import { GatewayApiKey } from "./GatewayApiKey";

export function GatewayPanel() {
  const gw = useGatewayStatus();
  const { busy, run } = useCommand(gw.setError);
  const status = gw.status;
  const kind = status?.kind;
  useEffect(() => {
    if (kind) e2eLine("gateway", kind);
  }, [kind]);

  const start = () => run("Could not start the gateway", () => gw.command(commands.gatewayStart));
  const stop = () => run("Could not stop the gateway", () => commands.gatewayStop());
  const forceStart = (pid: number) =>
    run("Could not force the gateway to start", () => gw.command(() => commands.gatewayForceStart(pid)));

  // Start is offered while the status is unknown too (its first reading may have failed): the answer is the status.
  // Only a gateway that is coming up or running has anything to stop: after a failed start, or while another program
  // holds the port, there is no child of ours.
  const running = status?.kind === "running" || status?.kind === "starting";
  // A failed start is stored as the gateway's status too: it shows once, in the status line.
  const shownError =
    status?.kind === "error" && status.message && gw.error?.native === status.message ? null : gw.error;
  return (
    <section className="panel" aria-label="Gateway">
      <h2>Gateway</h2>
      <p
        id="gateway-status"
        data-kind={status?.kind ?? "unknown"}
        className={status?.kind === "error" ? "error failure-line" : undefined}
        role={status?.kind === "error" ? "alert" : undefined}
      >
        {status?.kind === "error" ? (
          <StatusFailure message={status.message} context="gateway" otherwise="Failed." />
        ) : (
          describeGateway(status)
        )}
      </p>
      <div className="row">
        <button type="button" id="gateway-start" disabled={busy || running} onClick={() => void start()}>
          Start gateway
        </button>
        <button type="button" id="gateway-stop" disabled={busy || !running} onClick={() => void stop()}>
          Stop gateway
        </button>
        <CheckAgain id="gateway-check-again" reading={gw} />
      </div>
      {status?.kind === "conflict" && (
        <p className="notice">
          Starting anyway ends {status.name} (process {status.pid}).{" "}
          <button type="button" id="gateway-force-start" disabled={busy} onClick={() => void forceStart(status.pid)}>
            Force start
          </button>
        </p>
      )}
      <GatewayApiKey onError={gw.setError} />
      <ErrorLine id="gateway-error" failure={shownError} context="gateway" onDismiss={() => gw.setError(null)} />
    </section>
  );
}
