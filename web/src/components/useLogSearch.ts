// The log's search bar (Ctrl+F, opened by the chat): it searches the text as the reader sees it (the user's
// messages, tool calls, thoughts and the answers as formatted; see state/find.ts), in the store rather than the
// view, so that the pieces of a long answer that hold no text in the view yet are found too; the log shows each hit
// marked, brought into view.
import { useEffect, useMemo, useRef, useState } from "react";
import type { Turn } from "../state/chat";
import { findIn, hitAt, noResult, type FindCache, type FindResult } from "../state/find";
import type { AnswerHit } from "./AnswerText";

export interface LogSearch {
  finding: boolean;
  query: string;
  result: FindResult;
  shownAt: number; // the hit shown (from 0), -1 when there is none
  hit: (AnswerHit & { turn: string; item: number }) | null;
  seq: number; // counts the reader's searches and steps
  search: (q: string) => void;
  step: (by: 1 | -1) => void;
  close: () => void;
}

// findKey: the bar opens, or takes the keyboard again, whenever it changes. onOpen and onClose: the bar opened or
// closed.
export function useLogSearch(turns: Turn[], findKey: number, onOpen: () => void, onClose: () => void): LogSearch {
  const [finding, setFinding] = useState(false);
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const [seq, setSeq] = useState(0);
  // What had the keyboard before the bar took it, to have it again when the bar closes.
  const returnTo = useRef<Element | null>(null);
  // A log shown anew (another session) opens no bar for a Ctrl+F pressed before.
  const keyAtStart = useRef(findKey);
  useEffect(() => {
    if (findKey === keyAtStart.current) return;
    const active = document.activeElement;
    if (!active?.closest(".find-bar")) returnTo.current = active;
    onOpen();
    setFinding(true);
    // Only a new key opens the bar.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [findKey]);
  // What the search found so far, kept to search a streaming answer only where it grew.
  const [findCache] = useState<FindCache>(() => new Map());
  const result = useMemo(
    () => (finding ? findIn(turns, query, findCache) : noResult),
    [finding, turns, query, findCache],
  );
  const shownAt = result.total === 0 ? -1 : Math.min(at, result.total - 1);
  const found = hitAt(result, shownAt);
  const hit = useMemo(
    () => found && { ...found, query: result.query, seq },
    // A hit is visited anew only when seq changes: the same hit in a text that grew is the same visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [found?.turn, found?.item, found?.piece, found?.start, found?.end, found?.nth, result.query, seq],
  );
  function search(q: string) {
    setQuery(q);
    setAt(0);
    setSeq((n) => n + 1);
  }
  function step(by: 1 | -1) {
    if (result.total === 0) return;
    setAt((shownAt + by + result.total) % result.total);
    setSeq((n) => n + 1);
  }
  function close() {
    setFinding(false);
    const back = returnTo.current;
    returnTo.current = null;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
    onClose();
  }
  return { finding, query, result, shownAt, hit: finding ? hit : null, seq, search, step, close };
}
