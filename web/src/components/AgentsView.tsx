// The Agents view: the installed agents (component_list_installed) with each one's status as its events tell it,
// start, stop and restart, a roll back to the previous version when there is one, and an uninstall (asked for
// again, with or without the agent's data); and "Install or update" from a release manifest pasted or dropped as a
// JSON file, with the apply's phase and bar. The list is read again once an update, a roll back or an uninstall
// is done. A row's buttons are off while anything on its agent runs: its own start, stop, restart, roll back or
// uninstall, and an install or update of the same agent from the form.
import { useEffect, useRef, useState, type DragEvent } from "react";
import {
  commands,
  errorText,
  on,
  type ApplyProgress,
  type ApplyResult,
  type InstalledAgent,
  type ReleaseManifest,
} from "../bridge";
import { useDropTarget } from "../drops";
import { e2eAt, e2eLine } from "../e2e";
import { useOperationShownAgain } from "../operations";
import { useFailureLine, useNativeEvent } from "../hooks";
import { useAgentStatuses, useInstalledAgents, useSalesAgentStatus } from "../nativeState";
import {
  agentActionOffered,
  agentStatusKind,
  barValue,
  describeAgentStatus,
  describeOutcome,
  describePhase,
  droppedRelease,
  manifestFileLimit,
  manifestFileOf,
  manifestTooLarge,
  type ApplyOutcome,
  parseRelease,
  releaseAgentId,
  reinstallSentence,
  rollbackNotice,
} from "../state/agents";
import { CheckAgain } from "./CheckAgain";
import { dataUrlText } from "./encoding";
import { ErrorLine, InlineFailure } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

const salesAgentId = "sales-agent";

type Apply =
  | { kind: "idle" }
  | { kind: "running"; agentId: string; progress: ApplyProgress | null }
  | ({ kind: "done" } & ApplyOutcome);

export function AgentsView() {
  // The list is the page's one reading of it: read again after an update, a roll back or an uninstall.
  const installed = useInstalledAgents();
  const agents = installed.status;
  const { statuses, followFailed: statusesUnfollowed } = useAgentStatuses();
  const [error, setError] = useFailureLine(
    installed.readFailed !== null
      ? failed("Could not read the installed agents", installed.readFailed)
      : installed.followFailed !== null
        ? failed("Finished updates are not shown", installed.followFailed)
        : statusesUnfollowed !== null
          ? failed("Agent statuses are not shown", statusesUnfollowed)
          : null,
  );
  // The sales agent's row shows the status the sales agent's screen shows (the page's one reading of it).
  const sales = useSalesAgentStatus().status;
  const salesStatus = typeof sales?.status?.kind === "string" ? sales.status.kind : null;
  // How many actions run on each agent (the form's update and a row's own action may overlap).
  const [busy, setBusy] = useState<Record<string, number>>({});
  const isBusy = (agentId: string) => (busy[agentId] ?? 0) > 0;
  // Marks the agent busy until the returned function is called.
  function hold(agentId: string): () => void {
    setBusy((all) => ({ ...all, [agentId]: (all[agentId] ?? 0) + 1 }));
    return () =>
      setBusy((all) => {
        const { [agentId]: count = 0, ...rest } = all;
        return count > 1 ? { ...rest, [agentId]: count - 1 } : rest;
      });
  }
  const [notice, setNotice] = useState<string | null>(null);
  // The agent whose uninstall waits for the user's yes, and whether its data goes too.
  const [confirming, setConfirming] = useState<{ agentId: string; deleteData: boolean } | null>(null);

  // Where the rows' buttons are, for the end-to-end test's pointer.
  useEffect(() => {
    if (!agents) return;
    e2eAt(
      agents.flatMap((a) =>
        ["start", "stop", "restart", "rollback", "uninstall", "uninstall-data", "uninstall-confirm"].map(
          (w) => `agent-${w}-${a.agentId}`,
        ),
      ),
    );
  }, [agents, busy, statuses, salesStatus, confirming]);

  async function act(agentId: string, what: "start" | "stop" | "restart") {
    const release = hold(agentId);
    setError(null);
    try {
      if (what === "start") await commands.agentStart(agentId);
      else if (what === "stop") await commands.agentStop(agentId);
      else await commands.agentRestart(agentId);
    } catch (e) {
      setError(failed(`Could not ${what} ${agentId}`, errorText(e)));
    } finally {
      release();
    }
  }

  async function rollBack(a: InstalledAgent) {
    const release = hold(a.agentId);
    setError(null);
    setNotice(null);
    try {
      const r = await commands.rollbackAgent(a.agentId);
      const version = r.version ?? a.previousVersion;
      setNotice(rollbackNotice(a.agentId, version, r.message));
      e2eLine("rollback-done", `${a.agentId} ${r.version ?? ""}`);
    } catch (e) {
      setError(failed(`Could not roll ${a.agentId} back to ${a.previousVersion}`, errorText(e)));
      e2eLine("rollback-done", `${a.agentId} failed`);
    } finally {
      release();
      void installed.again();
    }
  }

  async function uninstall(agentId: string, deleteData: boolean) {
    setConfirming(null);
    const release = hold(agentId);
    setError(null);
    setNotice(null);
    try {
      await commands.uninstallAgent(agentId, deleteData);
      setNotice(deleteData ? `${agentId} and its data were removed.` : `${agentId} was removed; its data was kept.`);
      e2eLine("uninstall-done", `${agentId} ${deleteData ? "with-data" : "kept-data"}`);
    } catch (e) {
      setError(failed(`Could not uninstall ${agentId}`, errorText(e)));
      e2eLine("uninstall-done", `${agentId} failed`);
    } finally {
      release();
      void installed.again();
    }
  }

  return (
    <section className="agents" aria-label="Agents">
      <h2>Agents</h2>
      {agents === null ? (
        // A failed reading is told by the failure line, with Check again below it.
        installed.readFailed === null && <p>Reading the installed agents…</p>
      ) : agents.length === 0 ? (
        <p id="agents-empty">No agent is installed yet.</p>
      ) : (
        <table id="agents-list">
          <thead>
            <tr>
              <th>Agent</th>
              <th>Version</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {agents.map((a) => {
              const kind =
                a.agentId === salesAgentId ? (salesStatus ?? "unknown") : agentStatusKind(statuses[a.agentId]);
              return (
                <tr key={a.agentId} data-agent={a.agentId}>
                  <td>{a.agentId}</td>
                  <td className="version">{a.currentVersion}</td>
                  <td className="status" data-kind={kind}>
                    {kind === "crashed" && statuses[a.agentId]?.error ? (
                      <InlineFailure failure={failed("Failed", statuses[a.agentId].error ?? "")} />
                    ) : (
                      describeAgentStatus(kind, statuses[a.agentId])
                    )}
                  </td>
                  <td className="row">
                    {(["start", "stop", "restart"] as const).map((what) => (
                      <button
                        key={what}
                        type="button"
                        id={`agent-${what}-${a.agentId}`}
                        disabled={isBusy(a.agentId) || !agentActionOffered(kind, what)}
                        onClick={() => void act(a.agentId, what)}
                      >
                        {what[0].toUpperCase() + what.slice(1)}
                      </button>
                    ))}
                    {a.previousVersion && (
                      <button
                        type="button"
                        id={`agent-rollback-${a.agentId}`}
                        disabled={isBusy(a.agentId)}
                        onClick={() => void rollBack(a)}
                      >
                        Roll back to {a.previousVersion}
                      </button>
                    )}
                    <button
                      type="button"
                      id={`agent-uninstall-${a.agentId}`}
                      disabled={isBusy(a.agentId) || confirming?.agentId === a.agentId}
                      onClick={() => setConfirming({ agentId: a.agentId, deleteData: false })}
                    >
                      Uninstall
                    </button>
                    {confirming?.agentId === a.agentId && (
                      <span className="confirm" role="group" aria-label={`Uninstall ${a.agentId}`}>
                        Remove {a.agentId} and every installed version of it?{" "}
                        <label className="check">
                          <input
                            type="checkbox"
                            id={`agent-uninstall-data-${a.agentId}`}
                            checked={confirming.deleteData}
                            onChange={(e) => setConfirming({ agentId: a.agentId, deleteData: e.target.checked })}
                          />{" "}
                          delete its data too
                        </label>{" "}
                        <button
                          type="button"
                          id={`agent-uninstall-confirm-${a.agentId}`}
                          onClick={() => void uninstall(a.agentId, confirming.deleteData)}
                        >
                          Uninstall {a.agentId}
                        </button>{" "}
                        <button
                          type="button"
                          id={`agent-uninstall-cancel-${a.agentId}`}
                          onClick={() => setConfirming(null)}
                        >
                          Keep it
                        </button>
                      </span>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {agents?.map((a) => {
        const sentence = reinstallSentence(a);
        return (
          sentence && (
            <p key={a.agentId} id={`agent-reinstall-${a.agentId}`} className="note wraps">
              {sentence}
            </p>
          )
        );
      })}
      {notice && (
        <p id="agents-notice" className="ok">
          {notice}
        </p>
      )}
      <ErrorLine id="agents-error" failure={error} onDismiss={() => setError(null)} />
      <CheckAgain id="agents-check-again" reading={installed} />
      <InstallForm installed={agents ?? []} hold={hold} />
    </section>
  );
}

// hold marks the agent of the running install or update busy in the list, until the function it returns is called.
function InstallForm({ installed, hold }: { installed: InstalledAgent[]; hold: (agentId: string) => () => void }) {
  const [text, setText] = useState("");
  const [restartNow, setRestartNow] = useState(true);
  const [apply, setApply] = useState<Apply>({ kind: "idle" });
  const [problem, setProblem] = useState<Failed | null>(null);

  const parsed = text.trim() === "" ? null : parseRelease(text);
  const release = typeof parsed === "object" ? parsed : null;
  const agentId = release ? releaseAgentId(release) : null;
  const isUpdate = agentId !== null && installed.some((a) => a.agentId === agentId);
  const running = apply.kind === "running";

  useNativeEvent(
    on.agentApplyProgress,
    (p) => {
      setApply((a) => (a.kind === "running" && a.agentId === p.agentId ? { ...a, progress: p } : a));
      e2eLine("apply-progress", `${p.agentId} ${p.phase} ${Math.round(p.percent)}`);
    },
    (t) => setProblem(failed("The progress is not shown", t)),
  );

  // A page loaded again after its web process ended shows the install or update the page before it started: while
  // it runs (its progress, the form held), then its outcome.
  const shownAgain = useRef<(() => void) | null>(null);
  useEffect(() => () => shownAgain.current?.(), []);
  useOperationShownAgain(
    "agent-apply",
    (op) => {
      shownAgain.current?.();
      shownAgain.current = null;
      if (op.outcome === null) {
        setApply({ kind: "running", agentId: op.subject, progress: (op.progress as ApplyProgress | null) ?? null });
        shownAgain.current = hold(op.subject);
        e2eLine("apply-shown-again", op.subject);
        return;
      }
      const result = "ok" in op.outcome ? (op.outcome.ok as ApplyResult) : null;
      const done =
        "error" in op.outcome
          ? { ok: false as const, failure: failed(`Could not install ${op.subject}`, op.outcome.error) }
          : describeOutcome(result as ApplyResult);
      setApply({ kind: "done", ...done });
      e2eLine("apply-done", `${op.subject} ${result ? (result.applied ? "applied" : "blocked") : "failed"}`);
    },
    (t) => setProblem(failed("The install under way is not shown", t)),
  );

  const ready = release !== null;
  useEffect(() => {
    e2eAt(["agents-manifest", "agents-apply", "agents-progress", "agents-outcome"]);
  }, [ready, apply.kind, installed]);

  async function submit(r: ReleaseManifest) {
    const id = releaseAgentId(r);
    setProblem(null);
    setApply({ kind: "running", agentId: id, progress: null });
    const release = hold(id);
    try {
      const result = isUpdate ? await commands.applyRelease(r, restartNow) : await commands.installAgent(r);
      const outcome = describeOutcome(result);
      setApply({ kind: "done", ...outcome });
      e2eLine("apply-done", `${id} ${result.applied ? "applied" : "blocked"}`);
    } catch (e) {
      setApply({ kind: "done", ok: false, failure: failed(`Could not install ${id}`, errorText(e)) });
      e2eLine("apply-done", `${id} failed`);
    } finally {
      release();
    }
  }

  // A dropped file's text becomes the manifest when it holds a release; anything else leaves what is typed alone.
  function take(name: string, content: string | null) {
    const dropped = droppedRelease(name, content);
    if (typeof dropped === "string") {
      setProblem(failed(null, dropped));
      e2eLine("manifest-refused", dropped);
      return;
    }
    setText(content ?? "");
    e2eLine("manifest-dropped", `${name} ${dropped.componentId} ${dropped.version}`);
  }

  function busyWithDrop(): boolean {
    if (!running) return false;
    setProblem(
      failed(null, "An install is under way, so the dropped file was not taken: drop it again once it is done."),
    );
    return true;
  }

  // A file dropped on the window while the Agents screen is shown: the shell sends its path.
  async function dropPaths(paths: string[]) {
    setProblem(null);
    if (busyWithDrop()) return;
    try {
      const file = manifestFileOf(await commands.inspectDroppedPaths(paths));
      if (typeof file === "string") {
        setProblem(failed(null, file));
        e2eLine("manifest-refused", file);
        return;
      }
      const name = file.fileName ?? file.path;
      take(name, dataUrlText(await commands.readFileAsDataUrl(file.path, "application/json")));
    } catch (err) {
      setProblem(failed("Could not read the dropped file", errorText(err)));
    }
  }
  useDropTarget((paths) => void dropPaths(paths));

  // A file dropped on the form by the page's own drag and drop.
  async function drop(e: DragEvent<HTMLElement>) {
    e.preventDefault();
    const file = e.dataTransfer.files[0];
    if (!file) return;
    setProblem(null);
    if (busyWithDrop()) return;
    if (file.size > manifestFileLimit) {
      setProblem(failed(null, manifestTooLarge(file.name)));
      return;
    }
    try {
      take(file.name, await readText(file));
    } catch (err) {
      setProblem(failed(`Could not read ${file.name}`, errorText(err)));
    }
  }

  return (
    <form
      id="agents-install"
      aria-label="Install or update"
      onSubmit={(e) => {
        e.preventDefault();
        if (release) void submit(release);
      }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => void drop(e)}
    >
      <h3>Install or update</h3>
      <label htmlFor="agents-manifest">Release manifest (paste it, or drop its JSON file here)</label>
      <textarea
        id="agents-manifest"
        rows={6}
        value={text}
        disabled={running}
        onChange={(e) => setText(e.target.value)}
        onFocus={() => document.hasFocus() && e2eLine("focus", "agents-manifest")}
      />
      {typeof parsed === "string" && (
        <p className="error" id="agents-manifest-problem">
          {parsed}
        </p>
      )}
      {isUpdate && (
        <label className="check">
          <input
            type="checkbox"
            id="agents-restart-now"
            checked={restartNow}
            disabled={running}
            onChange={(e) => setRestartNow(e.target.checked)}
          />{" "}
          Restart now
        </label>
      )}
      <button type="submit" id="agents-apply" disabled={!release || running}>
        {isUpdate ? `Update ${agentId}` : agentId ? `Install ${agentId}` : "Install"}
      </button>
      {apply.kind === "running" && (
        <p id="agents-progress">
          <progress max={100} value={apply.progress ? barValue(apply.progress) : undefined} />{" "}
          {apply.progress ? describePhase(apply.progress) : "Starting…"}
        </p>
      )}
      {apply.kind === "done" && (
        <p id="agents-outcome" className={apply.ok ? "ok" : "error"} role={apply.ok ? undefined : "alert"}>
          {apply.ok ? apply.text : <InlineFailure failure={apply.failure} />}
        </p>
      )}
      <ErrorLine id="agents-install-error" failure={problem} onDismiss={() => setProblem(null)} />
    </form>
  );
}

// A dropped file's text (through FileReader, which every engine the page runs in has); null when it is not UTF-8.
async function readText(file: File): Promise<string | null> {
  const bytes = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsArrayBuffer(file);
  });
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}
