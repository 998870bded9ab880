// The chat's announcements for screen readers, in a polite live region: an answer that has finished (with its first
// words), and a question the agent asks. The region is always there, so that a change of its text is read out.
import { useState } from "react";
import type { PendingClarification } from "../bridge";
import { shownText } from "../markdown/shownText";
import { answerPieces, type SessionChat, type Turn } from "../state/chat";
import { questionsOf } from "./Clarification";

// How many of an answer's first words are read out.
const FIRST_WORDS = 12;

export function finishedText(turn: Turn): string {
  // The first few hundred characters of the answer hold its first words.
  let head = "";
  for (const piece of answerPieces(turn)) {
    head += piece.slice(0, 600 - head.length);
    if (head.length >= 600) break;
  }
  const words = shownText(head, null)
    .split(/\s+/)
    .filter((w) => w !== "");
  if (words.length === 0) return "Answer finished.";
  const first = words.slice(0, FIRST_WORDS).join(" ");
  return `Answer finished: ${first}${words.length > FIRST_WORDS ? "…" : ""}`;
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
  const [said, setSaid] = useState("");
  const last = session?.turns.at(-1) ?? null;
  // The last turn as it was seen before: an answer finishes when the turn seen running stops without a failure.
  const [seen, setSeen] = useState<{ id: string; running: boolean } | null>(null);
  if (last?.id !== seen?.id || last?.running !== seen?.running) {
    setSeen(last && { id: last.id, running: last.running });
    if (last && seen?.id === last.id && seen.running && !last.running && last.error === null)
      setSaid(finishedText(last));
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
      {said}
    </div>
  );
}
