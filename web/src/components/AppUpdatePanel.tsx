// Settings, "Updates" (the version itself is in "About"): the build's environment and update channel; checking the update host's
// "latest.json" for a release other than the running one, downloading its installer (checked against the built-in key on the native
// side) with its progress, handing over to it, and restarting the application.
import { useEffect, useState } from "react";
import { commands, errorText, on, type UpdateDownloadProgress } from "../bridge";
import { e2eAt, e2eLine } from "../e2e";
import { useNativeEvent } from "../hooks";
import { useNativeValue } from "../nativeState";
import { useOperationShownAgain } from "../operations";
import { compareVersions, describeProgress, isOffered, parseManifest, type UpdateManifest } from "../state/appUpdate";
import { ErrorLine } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

type Phase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "available"; manifest: UpdateManifest }
  | { kind: "downloading"; manifest: UpdateManifest; progress: UpdateDownloadProgress | null }
  | { kind: "ready"; manifest: UpdateManifest; path: string }
  | { kind: "leaving"; what: string };

export function AppUpdatePanel() {
  const versionRead = useNativeValue(commands.appVersion);
  const configRead = useNativeValue(commands.appBuildConfig);
  const version = configRead.value === null ? null : versionRead.value;
  const config = versionRead.value === null ? null : configRead.value;
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [ownError, setError] = useState<Failed | null>(null);
  const readFailed = versionRead.error ?? configRead.error;
  const error =
    ownError ?? (readFailed === null ? null : failed("Could not read the application's settings", readFailed));

  useNativeEvent(
    on.updateDownloadProgress,
    (progress) => setPhase((p) => (p.kind === "downloading" ? { ...p, progress } : p)),
    (text) => setError(failed("Download progress is not shown", text)),
  );

  // A page loaded again after its web process ended shows the download the page before it started, then its outcome.
  // Its release's version and notes went with that page: only the installer's address is known.
  useOperationShownAgain(
    "update-download",
    (op) => {
      const manifest: UpdateManifest = { version: "", notes: "", url: op.subject };
      if (op.outcome === null) {
        setPhase({ kind: "downloading", manifest, progress: (op.progress as UpdateDownloadProgress | null) ?? null });
        e2eLine("update-shown-again", op.subject);
      } else if ("ok" in op.outcome) {
        setPhase({ kind: "ready", manifest, path: (op.outcome.ok as { filePath: string }).filePath });
        e2eLine("update-ready", "(shown again)");
      } else {
        setPhase({ kind: "available", manifest });
        setError(failed("Could not download the update", op.outcome.error));
      }
    },
    (t) => setError(failed("The update download under way is not shown", t)),
  );

  async function check() {
    if (!config || !version) return;
    setError(null);
    setPhase({ kind: "checking" });
    try {
      const manifest = parseManifest(await commands.fetchUpdateManifest(`${config.updateBaseUrl}latest.json`));
      if (typeof manifest === "string") throw new Error(manifest);
      if (isOffered(manifest.version, version)) {
        setPhase({ kind: "available", manifest });
        e2eLine("update-available", manifest.version);
      } else {
        setPhase({ kind: "upToDate" });
        e2eLine("update-none", version);
      }
    } catch (e) {
      setPhase({ kind: "idle" });
      setError(failed("Could not check for updates", errorText(e)));
    }
  }

  async function download(manifest: UpdateManifest) {
    setError(null);
    setPhase({ kind: "downloading", manifest, progress: null });
    try {
      const path = await commands.downloadUpdate(manifest.url);
      setPhase({ kind: "ready", manifest, path });
      e2eLine("update-ready", manifest.version);
    } catch (e) {
      setPhase({ kind: "available", manifest });
      setError(failed("Could not download the update", errorText(e)));
    }
  }

  async function install(manifest: UpdateManifest, path: string) {
    setError(null);
    setPhase({ kind: "leaving", what: "Starting the installer…" });
    try {
      await commands.installUpdate(path);
    } catch (e) {
      setPhase({ kind: "ready", manifest, path });
      setError(failed("Could not install the update", errorText(e)));
    }
  }

  async function restart() {
    setError(null);
    const before = phase;
    setPhase({ kind: "leaving", what: "Restarting…" });
    try {
      await commands.restartApp();
    } catch (e) {
      setPhase(before);
      setError(failed("Could not restart", errorText(e)));
    }
  }

  // Where each of the update's buttons is, for the end-to-end test's pointer, whenever which of them can be pressed
  // changes (the main page says them again when the screen is shown, scrolled, or one of its panels changes size).
  useEffect(() => {
    e2eAt(["update-check", "update-download", "update-install", "app-restart"]);
  }, [phase.kind, config, version]);

  const busy = phase.kind === "checking" || phase.kind === "downloading" || phase.kind === "leaving";
  return (
    <section className="panel" aria-label="Updates">
      <h2>Updates</h2>
      <dl className="facts">
        <dt>Environment</dt>
        <dd id="app-env">{config?.env ?? "…"}</dd>
        <dt>Channel</dt>
        <dd id="app-channel">{config?.versionChannel ?? "…"}</dd>
      </dl>
      <div className="row">
        <button type="button" id="update-check" disabled={busy || !config || !version} onClick={() => void check()}>
          {phase.kind === "checking" ? "Checking…" : "Check for updates"}
        </button>
        <button type="button" id="app-restart" disabled={phase.kind === "leaving"} onClick={() => void restart()}>
          Restart
        </button>
      </div>
      <UpdateState phase={phase} running={version} onDownload={download} onInstall={install} />
      <ErrorLine id="update-error" failure={error} onDismiss={() => setError(null)} />
    </section>
  );
}

function UpdateState({
  phase,
  running,
  onDownload,
  onInstall,
}: {
  phase: Phase;
  // The running version.
  running: string | null;
  onDownload: (m: UpdateManifest) => Promise<void>;
  onInstall: (m: UpdateManifest, path: string) => Promise<void>;
}) {
  switch (phase.kind) {
    case "idle":
    case "checking":
      return null;
    case "upToDate":
      return <p id="update-status">Tovik is up to date.</p>;
    case "leaving":
      return <p id="update-status">{phase.what}</p>;
    case "available":
    case "downloading":
    case "ready": {
      const m = phase.manifest;
      return (
        <div id="update-offer">
          <p id="update-status">
            {m.version === ""
              ? "An update of Tovik is available."
              : running !== null && compareVersions(m.version, running) < 0
                ? `Version ${m.version} is offered in place of this one (${running}), which is newer.`
                : `Version ${m.version} is available.`}
          </p>
          {m.notes && <p className="notes">{m.notes}</p>}
          {phase.kind === "available" && (
            <button type="button" id="update-download" onClick={() => void onDownload(m)}>
              Download
            </button>
          )}
          {phase.kind === "downloading" && (
            <p id="update-progress">
              <progress
                max={phase.progress && phase.progress.total > 0 ? 100 : undefined}
                value={phase.progress && phase.progress.total > 0 ? Math.min(100, phase.progress.percent) : undefined}
              />{" "}
              {phase.progress ? describeProgress(phase.progress) : "Starting the download…"}
            </p>
          )}
          {phase.kind === "ready" && (
            <button type="button" id="update-install" onClick={() => void onInstall(m, phase.path)}>
              Install and restart
            </button>
          )}
        </div>
      );
    }
  }
}
