// The chat's announcements for screen readers, in a polite live region: an answer that has ended, how it ended
// (finished, stopped, cut at its length limit) and its first words, and a question the agent asks. The region is
// always there, so that a change of its text is read out; each announcement is a new element in it, so that one
// worded as the one before (the same answer twice) is read out again.
import { useState } from "react";
import type { PendingClarification } from "../bridge";
import { shownText } from "../markdown/shownText";
import { answerPieces, type SessionChat, type Turn } from "../state/chat";
import { questionsOf } from "./Clarification";
import { TURN_STOPPED } from "../state/status";

// How many of an answer's first words are read out.
const FIRST_WORDS = 12;

// How a turn ended, as the region words it (null: a failure, which the failure line says).
function endWords(turn: Turn): string | null {
  if (turn.error?.native === TURN_STOPPED) return "Answer stopped";
  if (turn.error !== null) return null;
  switch (turn.stopReason) {
    case "max_tokens":
      return "Answer cut at its length limit";
    case "max_turn_requests":
      return "Answer stopped at the agent's step limit";
    case "refusal":
      return "The agent declined to answer";
    case "cancelled":
      return "Answer stopped";
    default:
      return "Answer finished";
  }
}

export function finishedText(turn: Turn): string | null {
  const ended = endWords(turn);
  if (ended === null) return null;
  // The first few hundred characters of the answer hold its first words.
  let head = "";
  for (const piece of answerPieces(turn)) {
    head += piece.slice(0, 600 - head.length);
    if (head.length >= 600) break;
  }
  const words = shownText(head, null)
    .split(/\s+/)
    .filter((w) => w !== "");
  if (words.length === 0) return ended + ".";
  const first = words.slice(0, FIRST_WORDS).join(" ");
  return `${ended}: ${first}${words.length > FIRST_WORDS ? "…" : ""}`;
}

export function questionText(pending: PendingClarification): string {
  return (
    "The agent asks: " +
    questionsOf(pending)
      .map((q) => q.question)
      .join(" ")
  );
}

export function ChatAnnouncer({ session }: { session: SessionChat | null }) {
  // What was said last, and how many times anything was (each time a new element).
  const [said, setSaidNow] = useState({ text: "", n: 0 });
  const setSaid = (text: string) => setSaidNow((s) => ({ text, n: s.n + 1 }));
  const last = session?.turns.at(-1) ?? null;
  // The last turn as it was seen before: an answer finishes when the turn seen running stops without a failure.
  const [seen, setSeen] = useState<{ id: string; running: boolean } | null>(null);
  if (last?.id !== seen?.id || last?.running !== seen?.running) {
    setSeen(last && { id: last.id, running: last.running });
    const ended = last && seen?.id === last.id && seen.running && !last.running ? finishedText(last) : null;
    if (ended !== null) setSaid(ended);
  }
  // A question is read out once, when it comes.
  const clarification = session?.clarification;
  const pending = clarification?.state === "open" ? clarification.pending : null;
  const [asked, setAsked] = useState<string | null>(null);
  if ((pending?.clarificationId ?? null) !== asked) {
    setAsked(pending?.clarificationId ?? null);
    if (pending) setSaid(questionText(pending));
  }
  return (
    <div id="chat-announcer" className="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      <span key={said.n}>{said.text}</span>
    </div>
  );
}
