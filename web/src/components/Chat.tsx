// The chat: the sessions this page opened, the selected session's turns, the agent's question when it has one,
// and the message box with its attachments. Each session's updates arrive as "acp:session-update:<id>".
import { useEffect, useReducer, useRef, useState } from "react";
import { commands, errorText, on, type StagedFile } from "../bridge";
import { e2eFocusLines, e2eLine } from "../e2e";
import type { Unlisten } from "../ipc";
import { answerText, chatReducer, currentSession, initialChat, runningTurn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { Clarification } from "./Clarification";
import { ErrorLine } from "./ErrorLine";

// Standard base64 of a file's bytes, as stage_file_buffer takes it.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

let turnSeq = 0;

export function Chat() {
  const [chat, dispatch] = useReducer(chatReducer, initialChat);
  const [draft, setDraft] = useState("");
  const [staged, setStaged] = useState<StagedFile[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [attaching, setAttaching] = useState(false);
  const subscriptions = useRef(new Map<string, Unlisten>());
  const logged = useRef(new Set<string>());
  const input = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    const subs = subscriptions.current;
    return () => {
      for (const stop of subs.values()) stop();
      subs.clear();
    };
  }, []);

  // One pair of console lines per finished turn, for the end-to-end tests.
  useEffect(() => {
    for (const s of chat.sessions)
      for (const t of s.turns) {
        const key = s.id + "\u0000" + t.id;
        if (t.prompt === null || t.running || logged.current.has(key)) continue;
        logged.current.add(key);
        if (t.error !== null) e2eLine("turn-error", t.error);
        else {
          e2eLine("answer", answerText(t));
          e2eLine("turn-end", t.stopReason ?? "");
        }
      }
  }, [chat]);

  const session = currentSession(chat);
  const running = session ? runningTurn(session) : null;

  // The message box takes the keyboard whenever another session is shown.
  const shownId = session?.id;
  useEffect(() => {
    if (shownId) input.current?.focus();
  }, [shownId]);

  async function loadClarification(sessionId: string) {
    try {
      const status = await commands.acpSessionStatus(sessionId);
      dispatch({ type: "clarificationLoaded", sessionId, pending: status.pendingClarification });
    } catch (e) {
      dispatch({ type: "clarificationFailed", sessionId, error: errorText(e) });
    }
  }

  async function newSession() {
    setCreating(true);
    setError(null);
    try {
      const sessionId = await commands.acpNewSession();
      try {
        const stop = await on.sessionUpdate(sessionId, (update) => {
          dispatch({ type: "update", sessionId, update });
          if (update.type === "clarification") void loadClarification(sessionId);
        });
        subscriptions.current.get(sessionId)?.();
        subscriptions.current.set(sessionId, stop);
      } catch (e) {
        setError("The agent's answers in this session cannot be shown as they arrive: " + errorText(e));
      }
      dispatch({ type: "sessionCreated", sessionId });
      e2eLine("session", sessionId);
    } catch (e) {
      setError("Could not open a new session: " + errorText(e));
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
    setDraft("");
    setStaged([]);
    setError(null);
    dispatch({ type: "promptSent", sessionId, turnId, text, attachments: files.map((f) => f.fileName) });
    try {
      const attachments = files.map((f) => ({ fileName: f.fileName, mimeType: f.mimeType, stagedPath: f.stagedPath }));
      const result = await commands.acpPrompt(sessionId, text, attachments);
      dispatch({ type: "promptAnswered", sessionId, turnId, stopReason: result.stopReason });
    } catch (e) {
      dispatch({ type: "promptFailed", sessionId, turnId, error: errorText(e) });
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
      setError("Could not cancel: " + errorText(e));
    }
  }

  async function answer(sessionId: string, clarificationId: string, response: string) {
    dispatch({ type: "clarificationSending", sessionId });
    try {
      const ok = await commands.acpClarifyResponse(sessionId, clarificationId, response);
      dispatch({ type: "clarificationAnswered", sessionId, ok });
    } catch (e) {
      dispatch({ type: "clarificationSendFailed", sessionId, error: "Could not send the answer: " + errorText(e) });
    }
  }

  async function stage(what: string, call: () => Promise<StagedFile>) {
    try {
      const file = await call();
      setStaged((s) => [...s, file]);
    } catch (e) {
      setError(`Could not attach ${what}: ${errorText(e)}`);
    }
  }

  async function attach() {
    setAttaching(true);
    setError(null);
    try {
      const paths = await commands.pickFiles("Attach files");
      for (const path of paths) await stage(path, () => commands.stageFilePath(path));
    } catch (e) {
      setError("Could not open the file picker: " + errorText(e));
    } finally {
      setAttaching(false);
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

  const canSend = session !== null && running === null && (draft.trim() !== "" || staged.length > 0);
  return (
    <section className="chat" aria-label="Chat">
      <nav className="sessions">
        <button
          type="button"
          id="session-new"
          accessKey="n"
          title="Open a new session (Alt+N)"
          disabled={creating}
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
                data-session-id={s.id}
                aria-current={s.id === chat.current}
                onClick={() => dispatch({ type: "sessionSelected", sessionId: s.id })}
              >
                Session {i + 1}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="conversation">
        {session ? (
          <ChatLog turns={session.turns} />
        ) : (
          <p className="muted" id="chat-empty">
            Start the agent, then open a session to chat.
          </p>
        )}
        {session?.clarification && (
          <Clarification
            state={session.clarification}
            onAnswer={(id, response) => void answer(session.id, id, response)}
          />
        )}
        <ErrorLine id="chat-error" text={error} onDismiss={() => setError(null)} />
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
                  {f.preview && <img className="thumb" src={f.preview} alt="" />}
                  {f.fileName}{" "}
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
          <textarea
            id="message-input"
            ref={input}
            aria-label="Message"
            placeholder={session ? "Message the agent" : "Open a session first"}
            disabled={!session}
            value={draft}
            {...e2eFocusLines("message-input")}
            onChange={(ev) => setDraft(ev.target.value)}
            onKeyDown={(ev) => {
              if (ev.key === "Enter" && !ev.shiftKey) {
                ev.preventDefault();
                if (canSend) void send();
              } else if (ev.key === "Escape" && running && !running.cancelling) {
                ev.preventDefault();
                void cancel();
              }
            }}
          />
          <div className="row">
            <button type="button" id="attach" disabled={!session || attaching} onClick={() => void attach()}>
              Attach files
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
