// The sales agent: its state ("sales-agent:status" and sales_agent_get_info), start, restart, its data folder and
// its own page in the browser, a check of an import folder before it is imported, and the WhatsApp CRM bridge.
import { useEffect, useState } from "react";
import { commands, errorText, type ImportFile } from "../bridge";
import { e2eAt } from "../e2e";
import { useCommand } from "../hooks";
import { useSalesAgentStatus } from "../nativeState";
import {
  canRestartSalesAgent,
  canStartSalesAgent,
  describeImportError,
  describeSalesAgent,
  summarizeImport,
} from "../state/salesAgent";
import { CheckAgain } from "./CheckAgain";
import { ErrorLine, StatusFailure } from "./ErrorLine";

type ImportCheck = { folder: string; files: ImportFile[] } | { folder: string; error: string };

export function SalesAgentPanel() {
  const sa = useSalesAgentStatus();
  const { busy, run } = useCommand(sa.setError);
  const [check, setCheck] = useState<ImportCheck | null>(null);
  const info = sa.status;
  const kind = info?.status.kind;
  // Where "Open data folder" is, for the end-to-end tests' pointer, whenever it can be pressed.
  useEffect(() => {
    if (!busy) e2eAt(["sales-agent-open-data"]);
  }, [busy, kind]);

  const start = () => run("Could not start the sales agent", () => sa.command(commands.salesAgentStart));
  const restart = () => run("Could not restart the sales agent", () => sa.command(commands.salesAgentRestart));
  const openData = () => run("Could not open the data folder", () => commands.salesAgentOpenDataDir());
  const openPage = (url: string) => run("Could not open the sales agent's page", () => commands.openUrl(url));
  const checkFolder = () =>
    run("Could not check the import folder", async () => {
      const folder = await commands.pickFolder("Choose an import folder");
      if (folder === null) return;
      try {
        setCheck({ folder, files: await commands.readImportFolder(folder) });
      } catch (e) {
        setCheck({ folder, error: describeImportError(errorText(e)) });
      }
    });

  const url = info?.status.kind === "running" ? info.url : null;
  return (
    <section className="panel" aria-label="Sales agent">
      <h2>Sales agent</h2>
      <p
        id="sales-agent-status"
        data-kind={info?.status.kind ?? "unknown"}
        className={info?.status.kind === "crashed" ? "error failure-line" : undefined}
        role={info?.status.kind === "crashed" ? "alert" : undefined}
      >
        {info?.status.kind === "crashed" ? (
          <StatusFailure message={info.status.message} context="sales agent" otherwise="Failed." />
        ) : (
          describeSalesAgent(info)
        )}
      </p>
      {info && (
        <dl className="facts">
          {info.runningVersion && (
            <>
              <dt>Running version</dt>
              <dd id="sales-agent-running-version">{info.runningVersion}</dd>
            </>
          )}
          {info.installedVersion && (
            <>
              <dt>Installed version</dt>
              <dd id="sales-agent-installed-version">{info.installedVersion}</dd>
            </>
          )}
          <dt>Web page</dt>
          <dd id="sales-agent-frontend">{info.frontendBuilt ? "Ready" : "Missing from the sales agent's folder"}</dd>
        </dl>
      )}
      <div className="row">
        <button
          type="button"
          id="sales-agent-start"
          accessKey="s"
          disabled={busy || !canStartSalesAgent(info, sa.readFailed)}
          onClick={() => void start()}
        >
          Start
        </button>
        <button
          type="button"
          id="sales-agent-restart"
          accessKey="r"
          disabled={busy || !canRestartSalesAgent(info)}
          onClick={() => void restart()}
        >
          Restart
        </button>
        <CheckAgain id="sales-agent-check-again" reading={sa} />
        <button type="button" id="sales-agent-open-data" disabled={busy} onClick={() => void openData()}>
          Open data folder
        </button>
        {url && (
          <button type="button" id="sales-agent-open-page" disabled={busy} onClick={() => void openPage(url)}>
            Open its page
          </button>
        )}
      </div>
      <div className="row">
        <button type="button" id="sales-agent-check-import" disabled={busy} onClick={() => void checkFolder()}>
          Check an import folder
        </button>
      </div>
      {check && "files" in check && (
        <div id="sales-agent-import-result">
          <p>
            {check.folder}: {summarizeImport(check.files)}
          </p>
          <ul>
            {check.files.map((f) => (
              <li key={f.relativePath}>{f.relativePath}</li>
            ))}
          </ul>
        </div>
      )}
      {check && "error" in check && (
        <p className="notice" id="sales-agent-import-error">
          {check.error}
        </p>
      )}
      <ErrorLine id="sales-agent-error" failure={sa.error} onDismiss={() => sa.setError(null)} />
    </section>
  );
}
