// The chat: the sessions this page opened, the selected session's turns, the agent's question when it has one,
// and the message box with its attachments. Each session's updates arrive as "acp:session-update:<id>"; they are
// taken in batches, one per animation frame, so that an answer streamed in many small pieces renders once a frame.
//
// Sessions belong to the adapter that opened them: when it stops or dies they are closed (kept for reading, their
// running turn ended with the reason), and a new adapter's sessions are new entries even when it reuses an id. A
// session whose answer comes after the adapter that was asked for it ended is not opened: it ended with it.
import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import { commands, errorText, on, type AcpSessionUpdate, type AcpStatus, type StagedFile } from "../bridge";
import { e2eAt, e2eFocusLines, e2eLine, fingerprintLater } from "../e2e";
import { useDropTarget } from "../drops";
import type { Unlisten } from "../ipc";
import { pageEndReason, pageEndedSentence } from "../pageEnded";
import { answerPieces, chatReducer, currentSession, initialChat, runningTurn } from "../state/chat";
import { baseName, chatMarkdown, isImage, planDrop } from "../state/files";
import { agentFailureText, sessionStatusFailureText, turnEndedByAgent, turnFailureText } from "../state/status";
import { WARM_TEXTS, warmFormatting } from "../markdown/Formatted";
import { formatter, releaseFormatter } from "../markdown/formatter";
import { Attachment } from "./Attachment";
import { ChatLog } from "./ChatLog";
import { ChatAnnouncer } from "./Announcer";
import { Clarification } from "./Clarification";
import { isMicrophoneError, SoundSettingsButton } from "./DesktopActions";
import { DictationButton } from "./DictationButton";
import { bytesToBase64 } from "./encoding";
import { ErrorLine } from "./ErrorLine";
import { FileActions } from "./FileActions";
import { emptyField } from "./emptyField";
import { nextFrame } from "./nextFrame";
import { SoulCard } from "./SoulCard";
import { usePetStatePush } from "./PetPush";
import type { Clock } from "../state/pet";
import { failed, wholeText, type Failed } from "../state/failureText";

let turnSeq = 0;

export const SESSION_ENDED_WITH_AGENT =
  "The agent stopped while the session was being opened, so the session ended with it. Open a new session once " +
  "the agent is ready.";

// How long after the agent is first ready the chat's formatting is warmed: after the start's own work, before a
// first prompt is likely to be sent.
const WARM_AFTER_MS = 300;

// petClock: the time by which the pet's snapshots are spaced (the real one unless a test gives its own); shown:
// whether the chat is the window's shown screen.
export function Chat({
  agent,
  petClock,
  shown = true,
}: {
  agent: AcpStatus | null;
  petClock?: Clock;
  shown?: boolean;
}) {
  const [chat, dispatch] = useReducer(chatReducer, initialChat);
  usePetStatePush(chat, agent, petClock);
  const [draft, setDraft] = useState("");
  const [staged, setStaged] = useState<StagedFile[]>([]);
  const [error, setError] = useState<Failed | null>(null);
  const [creating, setCreating] = useState(false);
  const [attaching, setAttaching] = useState(false);
  const [dictating, setDictating] = useState(false);
  // Where the last export of a chat was written.
  const [exported, setExported] = useState<string | null>(null);
  // Said while no session is shown, after the page was loaded again because its web process ended.
  const [pageEnded] = useState(() => pageEndedSentence(pageEndReason()));
  useEffect(() => {
    const reason = pageEndReason();
    if (reason) e2eLine("page-ended", reason);
  }, []);
  const subscriptions = useRef(new Map<string, Unlisten>());
  const logged = useRef(new Set<string>());
  const input = useRef<HTMLTextAreaElement>(null);
  // Updates not yet shown, by session, and the frame that will show them.
  const queued = useRef(new Map<string, AcpSessionUpdate[]>());
  const frame = useRef<(() => void) | null>(null);

  function flush() {
    frame.current?.();
    frame.current = null;
    const batches = queued.current;
    if (batches.size === 0) return;
    queued.current = new Map();
    for (const [sessionId, updates] of batches) dispatch({ type: "updates", sessionId, updates });
  }

  function enqueue(sessionId: string, update: AcpSessionUpdate) {
    const list = queued.current.get(sessionId);
    if (list) list.push(update);
    else queued.current.set(sessionId, [update]);
    frame.current ??= nextFrame(flush);
  }

  useEffect(() => {
    const subs = subscriptions.current;
    return () => {
      frame.current?.();
      for (const stop of subs.values()) stop();
      subs.clear();
    };
  }, []);

  // The adapter's sessions end when it leaves the ready state. adapterRun counts its ends as the chat's state does
  // (see ChatState.run), for a session asked for before an end to be told apart when its answer comes.
  const ready = agent?.kind === "ready";
  const wasReady = useRef(false);
  const adapterRun = useRef(0);
  useEffect(() => {
    if (wasReady.current && !ready) {
      flush();
      for (const stop of subscriptions.current.values()) stop();
      subscriptions.current.clear();
      adapterRun.current++;
      dispatch({ type: "adapterEnded", reason: turnEndedByAgent(agent) });
      // The sessions closed: the worker's heap of what their answers had formatted goes with the worker. A closed
      // answer still read is formatted by a worker started anew, as is the next session's.
      releaseFormatter();
    }
    wasReady.current = ready;
  });

  // The formatting worker starts once the agent is ready, while a session is opened and a prompt written, rather
  // than with the first answer, whose first frames it would slow (its thread loads and compiles the formatting code
  // on the page's CPUs); a window whose agent never starts starts none.
  useEffect(() => {
    if (ready) formatter();
  }, [ready]);

  // The page's formatting code is run once before the first answer needs it (see warmFormatting), once the agent is
  // first ready: its compiled code (about 5 MiB) is held from then on, and a window whose agent never starts needs
  // none of it.
  const warmed = useRef(false);
  useEffect(() => {
    if (!ready || warmed.current) return;
    let step = 0;
    let timer = 0;
    const next = () => {
      warmFormatting(step++);
      if (step < WARM_TEXTS.length) timer = window.setTimeout(next, 0);
      else warmed.current = true;
    };
    timer = window.setTimeout(next, WARM_AFTER_MS);
    return () => clearTimeout(timer);
  }, [ready]);

  // One pair of console lines per finished turn, for the end-to-end tests. The answer is named by its length and
  // digest: the chat's content itself never goes to the console.
  useEffect(() => {
    for (const s of chat.sessions)
      for (const t of s.turns) {
        if (t.prompt === null || t.running || logged.current.has(t.id)) continue;
        logged.current.add(t.id);
        if (t.error !== null) e2eLine("turn-error", wholeText(t.error));
        else {
          const stopReason = t.stopReason ?? "";
          fingerprintLater(answerPieces(t), (fp) => {
            if (fp !== null) e2eLine("answer", fp);
            e2eLine("turn-end", stopReason);
          });
        }
      }
  }, [chat]);

  const session = currentSession(chat);
  const running = session ? runningTurn(session) : null;

  // The message box takes the keyboard whenever another session is shown, and whenever the chat is shown again,
  // once it can take input.
  const open = session !== null && !session.closed && ready;
  // Where the message box is, for the end-to-end tests' pointer, once it takes messages.
  useEffect(() => {
    if (open) e2eAt(["message-input"]);
  }, [open]);
  const shownId = session?.id;
  // Ctrl+F while the chat is shown opens the log's own search bar (the view's search would miss the text of a long
  // answer's pieces that the reader has not come near), or gives it the keyboard again.
  const [findKey, setFindKey] = useState(0);
  useEffect(() => {
    if (!shown) return;
    const onKey = (ev: KeyboardEvent) => {
      // A viewer or dialog over the chat keeps the keyboard.
      if (ev.target instanceof Element && ev.target.closest("[aria-modal='true']")) return;
      if (ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey && ev.key.toLowerCase() === "f") {
        ev.preventDefault();
        setFindKey((n) => n + 1);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [shown]);
  useEffect(() => {
    if (shownId && open && shown) input.current?.focus();
  }, [shownId, open, shown]);

  async function loadClarification(sessionId: string) {
    try {
      const status = await commands.acpSessionStatus(sessionId);
      dispatch({ type: "clarificationLoaded", sessionId, pending: status.pendingClarification });
    } catch (e) {
      dispatch({
        type: "clarificationFailed",
        sessionId,
        error: failed("Could not read the agent's question", sessionStatusFailureText(errorText(e))),
      });
    }
  }

  async function newSession() {
    if (creating) return;
    setCreating(true);
    setError(null);
    const run = adapterRun.current;
    // A session asked of an adapter that has ended since went with it.
    const ended = () => {
      if (run === adapterRun.current) return false;
      setError(failed(null, SESSION_ENDED_WITH_AGENT));
      return true;
    };
    try {
      const sessionId = await commands.acpNewSession();
      if (ended()) return;
      let stop: Unlisten | null = null;
      try {
        stop = await on.sessionUpdate(sessionId, (update) => {
          enqueue(sessionId, update);
          if (update.type === "clarification") {
            flush();
            void loadClarification(sessionId);
          }
        });
      } catch (e) {
        setError(failed("The agent's answers in this session cannot be shown as they arrive", errorText(e)));
      }
      if (ended()) {
        stop?.();
        return;
      }
      if (stop) {
        subscriptions.current.get(sessionId)?.();
        subscriptions.current.set(sessionId, stop);
      }
      dispatch({ type: "sessionCreated", sessionId, run });
      e2eLine("session", sessionId);
    } catch (e) {
      setError(failed("Could not open a new session", agentFailureText(errorText(e))));
    } finally {
      setCreating(false);
    }
  }

  async function send() {
    if (!session) return;
    const sessionId = session.id;
    const turnId = `turn-${++turnSeq}`;
    const text = draft;
    const files = staged;
    // Emptied here rather than by the render that follows, which would set its value with the caret still in it.
    emptyField(input.current);
    setDraft("");
    setStaged([]);
    setError(null);
    dispatch({ type: "promptSent", sessionId, turnId, text, attachments: files.map((f) => f.fileName) });
    try {
      const attachments = files.map((f) => ({ fileName: f.fileName, mimeType: f.mimeType, stagedPath: f.stagedPath }));
      const result = await commands.acpPrompt(sessionId, text, attachments);
      flush();
      dispatch({ type: "promptAnswered", sessionId, turnId, stopReason: result.stopReason });
    } catch (e) {
      flush();
      dispatch({ type: "promptFailed", sessionId, turnId, error: turnFailureText(errorText(e)) });
    }
  }

  async function cancel() {
    if (!session) return;
    const sessionId = session.id;
    dispatch({ type: "cancelRequested", sessionId });
    try {
      await commands.acpCancel(sessionId);
    } catch (e) {
      dispatch({ type: "cancelFailed", sessionId });
      setError(failed("Could not cancel", agentFailureText(errorText(e))));
    }
  }

  async function answer(sessionId: string, clarificationId: string, response: string) {
    dispatch({ type: "clarificationSending", sessionId });
    try {
      const ok = await commands.acpClarifyResponse(sessionId, clarificationId, response);
      dispatch({ type: "clarificationAnswered", sessionId, ok });
    } catch (e) {
      dispatch({
        type: "clarificationSendFailed",
        sessionId,
        error: failed("Could not send the answer", agentFailureText(errorText(e))),
      });
    }
  }

  async function stage(what: string, call: () => Promise<StagedFile>) {
    try {
      const file = await call();
      setStaged((s) => [...s, file]);
      e2eLine("attached", file.fileName);
    } catch (e) {
      setError(failed(`Could not attach ${what}`, errorText(e)));
    }
  }

  async function attach() {
    setAttaching(true);
    setError(null);
    try {
      const paths = await commands.pickFiles("Attach files");
      for (const path of paths) await stage(path, () => commands.stageFilePath(path));
    } catch (e) {
      setError(failed("Could not open the file picker", errorText(e)));
    } finally {
      setAttaching(false);
      // The dialog is closed: the message box has the keyboard again, to write about what was attached.
      input.current?.focus();
    }
  }

  async function dropPaths(paths: string[]) {
    setError(null);
    let entries;
    try {
      entries = await commands.inspectDroppedPaths(paths);
    } catch (e) {
      setError(failed("Could not look at the dropped files", errorText(e)));
      return;
    }
    const plan = planDrop(entries);
    for (const file of plan.stage) await stage(file.fileName ?? file.path, () => commands.stageFilePath(file.path));
    if (plan.refused.length > 0) {
      setError(failed(null, plan.refused.join(" ")));
      e2eLine("drop-refused", plan.refused.join(" "));
    }
  }

  async function exportChat() {
    if (!session) return;
    setError(null);
    setExported(null);
    try {
      const path = await commands.pickSavePath({
        title: "Export chat",
        defaultPath: "chat.md",
        filters: [{ name: "Markdown", extensions: ["md"] }],
      });
      if (path === null) return;
      const index = chat.sessions.findIndex((s) => s.id === session.id);
      await commands.writeExportFile(path, chatMarkdown(`Session ${index + 1}`, session.turns));
      setExported(path);
    } catch (e) {
      setError(failed("Could not export the chat", errorText(e)));
    }
  }

  async function dropFiles(files: File[]) {
    setError(null);
    for (const file of files)
      await stage(file.name, async () =>
        commands.stageFileBuffer({
          fileName: file.name,
          mimeType: file.type || "application/octet-stream",
          base64: bytesToBase64(new Uint8Array(await file.arrayBuffer())),
        }),
      );
  }

  // Files dropped on the window while the chat is shown: the shell sends their paths.
  useDropTarget((paths) => void dropPaths(paths));

  const hintText = open ? "Message the agent" : "Open a session first";
  // How many messages the user has sent in this run: the card "Your assistant" folds to a line from the first on.
  const sent = useMemo(
    () => chat.sessions.reduce((n, s) => n + s.turns.filter((t) => t.prompt !== null).length, 0),
    [chat.sessions],
  );
  const canSend = open && !dictating && running === null && (draft.trim() !== "" || staged.length > 0);
  // Where the Send button is once it can send, for the same tests.
  useEffect(() => {
    if (canSend) e2eAt(["message-send"]);
  }, [canSend]);
  // What to do next under an open session's turns; without a session, the empty chat says it.
  const hint = !session
    ? null
    : !ready
      ? "Start the agent to open a session."
      : session.closed
        ? "This session ended with its agent. Open a new session to go on."
        : null;
  return (
    <section className="chat" aria-label="Chat">
      <nav className="sessions">
        <button
          type="button"
          id="session-new"
          accessKey="n"
          title="Open a new session (Alt+N)"
          disabled={!ready}
          aria-disabled={creating}
          onClick={() => void newSession()}
        >
          New session
        </button>
        <ul id="session-list">
          {chat.sessions.map((s, i) => (
            <li key={s.id}>
              <button
                type="button"
                data-testid="session"
                data-session-id={s.agentSessionId}
                data-closed={s.closed}
                aria-current={s.id === chat.current}
                title={s.closed ? "Ended with its agent" : undefined}
                onClick={() => dispatch({ type: "sessionSelected", sessionId: s.id })}
              >
                Session {i + 1}
                {s.closed && <span className="muted"> (closed)</span>}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="conversation">
        <SoulCard place="chat" sent={sent} />
        {/* The log is keyed by the session's place: a session closed with its agent is renamed, and its log must not
            be built again. */}
        {session ? (
          <ChatLog
            key={chat.sessions.indexOf(session)}
            turns={session.turns}
            onOpenError={setError}
            findKey={findKey}
            closed={session.closed}
          />
        ) : (
          <>
            {pageEnded && (
              <p className="notice" id="chat-page-ended" role="status">
                {pageEnded}
              </p>
            )}
            <p className="muted" id="chat-empty">
              {ready ? "No session is open: open one to chat." : "Start the agent, then open a session to chat."}
            </p>
          </>
        )}
        <ChatAnnouncer session={session ?? null} />
        {session?.clarification && (
          <Clarification
            state={session.clarification}
            onAnswer={(id, response) => void answer(session.id, id, response)}
            onDismiss={() => dispatch({ type: "clarificationDismissed", sessionId: session.id })}
          />
        )}
        <ErrorLine id="chat-error" failure={error} onDismiss={() => setError(null)}>
          {error && isMicrophoneError(error) && <SoundSettingsButton onError={setError} />}
        </ErrorLine>
        {exported && (
          <p className="muted" id="chat-exported">
            Exported to {exported} <FileActions path={exported} name={baseName(exported)} />
          </p>
        )}
        {hint && (
          <p className="muted hint" id="chat-hint">
            {hint}
          </p>
        )}
        <form
          className="composer"
          onSubmit={(ev) => {
            ev.preventDefault();
            if (canSend) void send();
          }}
          onDragOver={(ev) => ev.preventDefault()}
          onDrop={(ev) => {
            ev.preventDefault();
            if (ev.dataTransfer.files.length > 0) void dropFiles(Array.from(ev.dataTransfer.files));
          }}
        >
          {staged.length > 0 && (
            <ul id="attachments">
              {staged.map((f) => (
                <li key={f.id} data-testid="attachment" data-staged-path={f.stagedPath}>
                  {isImage(f.mimeType) && <Attachment file={f} onError={setError} />}
                  {f.fileName} <FileActions path={f.stagedPath} name={f.fileName} />
                  <button
                    type="button"
                    className="link"
                    aria-label={"Remove " + f.fileName}
                    onClick={() => setStaged((s) => s.filter((x) => x.id !== f.id))}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="message-box">
            <textarea
              id="message-input"
              ref={input}
              aria-label="Message"
              aria-placeholder={hintText}
              disabled={!open}
              value={draft}
              {...e2eFocusLines("message-input")}
              onChange={(ev) => setDraft(ev.target.value)}
              onKeyDown={(ev) => {
                if (ev.key === "Enter" && !ev.shiftKey) {
                  ev.preventDefault();
                  if (canSend) void send();
                } else if (ev.key === "Escape" && !dictating && running && !running.cancelling) {
                  ev.preventDefault();
                  void cancel();
                }
              }}
            />
            <p className="message-hint" aria-hidden="true" data-shown={draft === ""}>
              {hintText}
            </p>
          </div>
          <div className="row">
            <button type="button" id="attach" disabled={!open || attaching} onClick={() => void attach()}>
              Attach files
            </button>
            <DictationButton
              draft={draft}
              onDraft={setDraft}
              onError={setError}
              onActive={(active) => {
                setDictating(active);
                // The transcript (or, after a cancel, what was typed) is there to edit.
                if (!active) input.current?.focus();
              }}
              disabled={!open}
            />
            <button
              type="button"
              id="export-chat"
              disabled={!session || session.turns.length === 0}
              onClick={() => void exportChat()}
            >
              Export chat
            </button>
            {running ? (
              <button
                type="button"
                id="message-cancel"
                title="Cancel the answer (Escape)"
                disabled={running.cancelling}
                onClick={() => void cancel()}
              >
                Cancel
              </button>
            ) : (
              <button type="submit" id="message-send" disabled={!canSend}>
                Send
              </button>
            )}
          </div>
        </form>
      </div>
    </section>
  );
}
