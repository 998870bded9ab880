// The chat's search bar: what to find, how many hits and which one is shown, and the keys to go from one to the next.
// Enter goes to the next hit, Shift+Enter to the previous one (round the ends), Escape closes the bar. The count is
// read out after the reader's own search or step only, not as it changes while an answer streams in.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { e2eFocusLines } from "../e2e";

export function findCountText(query: string, at: number, total: number): string {
  if (query === "") return "";
  return total === 0 ? "No matches" : `${at + 1} of ${total}`;
}

export function FindBar({
  query,
  at,
  total,
  said,
  focusKey,
  onQuery,
  onStep,
  onClose,
}: {
  query: string;
  at: number; // the hit shown, from 0
  total: number;
  said: number; // changes with each of the reader's searches and steps: the count is read out then
  focusKey: number; // the box takes the keyboard, its text selected, whenever this changes
  onQuery: (q: string) => void;
  onStep: (by: 1 | -1) => void;
  onClose: () => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  const count = findCountText(query, at, total);
  const [told, setTold] = useState<{ said: number; text: string } | null>(null);
  if (told?.said !== said) setTold({ said, text: count });
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [focusKey]);
  // Enter in the box steps; on a button it presses the button.
  function onKeyDown(ev: KeyboardEvent<HTMLElement>) {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      onClose();
    } else if (ev.key === "Enter" && ev.target === input.current) {
      ev.preventDefault();
      if (total > 0) onStep(ev.shiftKey ? -1 : 1);
    }
  }
  return (
    <div className="find-bar" role="search" aria-label="Find in the chat" onKeyDown={onKeyDown}>
      <input
        id="find-input"
        ref={input}
        type="text"
        aria-label="Find in the chat"
        placeholder="Find in the chat"
        value={query}
        onChange={(ev) => onQuery(ev.target.value)}
        {...e2eFocusLines("find-input")}
      />
      <span id="find-count" className="muted">
        {count}
      </span>
      <span className="visually-hidden" role="status">
        {told?.said === said ? told.text : count}
      </span>
      <button
        type="button"
        id="find-previous"
        title="Previous match (Shift+Enter)"
        aria-label="Previous match"
        disabled={total === 0}
        onClick={() => onStep(-1)}
      >
        ↑
      </button>
      <button
        type="button"
        id="find-next"
        title="Next match (Enter)"
        aria-label="Next match"
        disabled={total === 0}
        onClick={() => onStep(1)}
      >
        ↓
      </button>
      <button type="button" id="find-close" title="Close (Escape)" aria-label="Close the search" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
