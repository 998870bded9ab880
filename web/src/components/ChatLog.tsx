// The turns of one session: the user's message, then the agent's answer as it streams in (text, thoughts, tool
// calls with their status), and how the turn ended.
import type { Turn, TurnItem } from "../state/chat";

function Item({ item }: { item: TurnItem }) {
  switch (item.kind) {
    case "text":
      return <div className="answer-text">{item.text}</div>;
    case "thought":
      return <div className="thought">{item.text}</div>;
    case "tool":
      return (
        <div
          className="tool-call"
          data-testid="tool-call"
          data-tool-call-id={item.call.id}
          data-status={item.call.status ?? ""}
        >
          <span className="tool-title">{item.call.title ?? "Tool"}</span>
          {item.call.status && <span className="tool-status">{item.call.status}</span>}
        </div>
      );
  }
}

export function ChatLog({ turns }: { turns: Turn[] }) {
  return (
    <div id="chat-log" className="chat-log" aria-live="polite">
      {turns.map((t) => (
        <article key={t.id} data-testid="turn" data-turn-id={t.id} data-running={t.running}>
          {t.prompt !== null && (
            <div className="user-message" data-testid="user-message">
              {t.prompt}
              {t.attachments.length > 0 && <div className="muted">Attached: {t.attachments.join(", ")}</div>}
            </div>
          )}
          <div className="agent-answer" data-testid="agent-answer">
            {t.items.map((item, i) => (
              <Item key={i} item={item} />
            ))}
            {t.running && <div className="muted">{t.cancelling ? "Cancelling…" : "Working…"}</div>}
          </div>
          {!t.running && t.stopReason !== null && (
            <div className="muted" data-testid="stop-reason" data-stop-reason={t.stopReason}>
              {stopReasonText(t.stopReason)}
            </div>
          )}
          {t.error !== null && (
            <p className="error" data-testid="turn-error" role="alert">
              The message could not be answered: {t.error}
            </p>
          )}
        </article>
      ))}
    </div>
  );
}

export function stopReasonText(reason: string): string {
  switch (reason) {
    case "end_turn":
      return "Done.";
    case "cancelled":
      return "Cancelled.";
    case "max_tokens":
      return "Stopped: the answer reached its length limit.";
    case "max_turn_requests":
      return "Stopped: the agent reached its step limit.";
    case "refusal":
      return "The agent declined to answer.";
    default:
      return "Stopped: " + reason;
  }
}
