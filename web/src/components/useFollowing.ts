// Whether the chat's log follows its end, decided in one place from the reader's own scrolls and the user's own
// actions.
//
// The log follows new output while the reader is at its bottom, and keeps its end in view when the log itself gets
// shorter; it stays where it is once the reader has scrolled up (every step of a smooth scroll the reader began is
// the reader's), and keeps the reader's place while content above the view changes height. It follows again when
// the reader comes back to the end, jumps there, or sends a message (their own message is brought into view and its
// answer followed), and when a search closes that opened on a following log. A search hit brought into view is
// where the reader is, when bringing it there moved the log.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { nextFrame } from "./nextFrame";

// How close to the bottom (in pixels) still counts as at the bottom.
export const BOTTOM_SLACK = 24;
// The keys that scroll the log when it (or something in it) has the keyboard.
const SCROLLING_KEYS = new Set(["PageUp", "PageDown", "ArrowUp", "ArrowDown", "Home", "End", " "]);
// Frames within which the scroll that a wheel, key or press makes is told (a smooth scroll starts at the next one).
const INTENT_FRAMES = 3;

// The reader's place in a log that does not follow: an element at the top of the view (a piece of an answer, else a
// part of a turn) and where it was in the log's content.
interface Anchor {
  el: Element;
  y: number;
}

function offsetIn(el: Element, content: Element): number {
  return el.getBoundingClientRect().top - content.getBoundingClientRect().top;
}

// The element at the top of the log's view that keeps the reader's place: a piece of an answer, else a part of a
// turn other than the answer that holds pieces; a few points down the view's left side are tried.
function anchorAt(log: HTMLElement, content: HTMLElement): Anchor | null {
  if (typeof document.elementFromPoint !== "function") return null;
  const box = log.getBoundingClientRect();
  for (const dy of [1, 12, 32, 64, 128]) {
    const hit = document.elementFromPoint(box.left + 24, box.top + dy);
    if (!hit || !content.contains(hit)) continue;
    const piece = hit.closest(".answer-text > *");
    const part = piece ?? hit.closest("article > *:not(.agent-answer)");
    if (part && content.contains(part)) return { el: part, y: offsetIn(part, content) };
  }
  return null;
}

function atEnd(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK;
}

export interface Following {
  // The log's scrolling element, and its content.
  log: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  // The log does not follow: the "Jump to latest" button is offered.
  behind: boolean;
  onScroll: () => void;
  // Follows the end again, and goes there (the jump button, a message the user sent).
  follow: () => void;
  // Brings a search hit into view.
  reveal: (el: Element) => void;
  // A search opened, or closed: on closing, the log follows again if it followed when the search opened or its
  // view is at its end.
  searchOpened: () => void;
  searchClosed: () => void;
}

// changed: what the log shows (a new value whenever it changed).
export function useFollowing(changed: unknown): Following {
  const log = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [behind, setBehind] = useState(false);
  // Where the log last scrolled itself to its end, and its content's height then. Its scroll event comes a frame
  // later, when more of a long answer may have been shown below: the log is then no longer at its end, yet the
  // reader did not leave it. A scroll the engine made because the content changed height (a piece that took its
  // text came out shorter than its estimate, and the position was clamped) is no reader's either.
  const pinnedAt = useRef<number | null>(null);
  const heightSeen = useRef(0);
  // Only the reader leaves the end: a wheel, a scrolling key or a press in the log (its scroll bar) makes the next
  // scroll event the reader's, if one comes within a few frames; a button held down keeps it so while it drags.
  const intent = useRef(false);
  const pressed = useRef(false);
  // Home or End pressed, while its scroll has not been told, and where the log was then: once it moves that way, it
  // goes to that edge at once. The engine scrolls there smoothly, and a change of the log's position while it does
  // so (the place kept as content above the view changes height, below) ends the engine's scroll where it is, far
  // from the edge in a long log.
  const edge = useRef<{ to: "top" | "end"; from: number } | null>(null);
  // Renews the reader's intent for the frames it is given: each scroll the reader's wheel, key or press makes keeps
  // the scrolls that follow it (a smooth scroll's later steps) the reader's too.
  const renewIntent = useRef<(() => void) | null>(null);
  // The log's position after its last scroll or pin, to tell which way a scroll went.
  const lastTop = useRef(0);
  // Whether the log followed when the open search opened (null: no search is open).
  const followedAtSearch = useRef<boolean | null>(null);

  const pin = useCallback((el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    pinnedAt.current = el.scrollTop;
    heightSeen.current = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);

  // The view keeps no place of its own when content above it changes height (a piece taking its text or its
  // formatting as the reader comes near): whenever the content may have moved (it changed size, or the log
  // scrolled), the log scrolls by what the anchor moved, before the frame is drawn, and takes a new anchor.
  const anchor = useRef<Anchor | null>(null);
  const keepPlace = useCallback(() => {
    const el = log.current;
    const inner = content.current;
    if (!el || !inner) return;
    if (following.current) {
      anchor.current = null;
      return;
    }
    const a = anchor.current;
    if (a && a.el.isConnected) {
      const moved = offsetIn(a.el, inner) - a.y;
      if (Math.abs(moved) >= 0.5) el.scrollTop += moved;
    }
    anchor.current = anchorAt(el, inner);
  }, [log, content]);

  useLayoutEffect(() => {
    const el = log.current;
    if (!el) return;
    // While the reader has just scrolled, their scroll is not undone before it is told.
    if (following.current) {
      if (!intent.current) pin(el);
    } else {
      setBehind(true);
      keepPlace();
    }
  }, [changed, log, pin, keepPlace]);

  // A long answer keeps growing after its turn has rendered (it is shown a part a frame): the log follows that too,
  // and its end stays in view when the log itself gets shorter (a failure line or the attachments shown below it).
  useEffect(() => {
    const el = log.current;
    const inner = content.current;
    if (!el || !inner || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      if (following.current) {
        if (!intent.current) pin(el);
      } else keepPlace();
    });
    ro.observe(inner);
    ro.observe(el);
    return () => ro.disconnect();
  }, [log, content, pin, keepPlace]);

  const onScroll = useCallback(() => {
    const el = log.current;
    if (!el) return;
    const e = edge.current;
    edge.current = null;
    if (e?.to === "top" && el.scrollTop < e.from) el.scrollTop = 0;
    else if (e?.to === "end" && el.scrollTop > e.from) el.scrollTop = el.scrollHeight;
    const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atBottom = fromEnd <= BOTTOM_SLACK;
    const reader = intent.current || pressed.current;
    if (intent.current) renewIntent.current?.();
    // The reader moved it up, short of the end: near the end as it may still be, the log no longer follows. (A move
    // up to the very end is the engine's, as the content above got shorter.)
    const up = el.scrollTop < lastTop.current - 0.5 && fromEnd > 0.5;
    const own =
      following.current && !reader && (el.scrollTop === pinnedAt.current || el.scrollHeight !== heightSeen.current);
    pinnedAt.current = null;
    heightSeen.current = el.scrollHeight;
    following.current = reader ? atBottom && !up : atBottom || own;
    lastTop.current = el.scrollTop;
    if (own && !atBottom) pin(el);
    keepPlace();
    setBehind(!following.current);
  }, [log, pin, keepPlace]);

  // What tells a scroll that follows apart as the reader's.
  useEffect(() => {
    const el = log.current;
    if (!el) return;
    // A key or press that scrolled nothing leaves no intent behind: it lapses after a few frames.
    let lapse: (() => void) | null = null;
    const meant = (to: "top" | "end" | null = null) => {
      intent.current = true;
      edge.current = to && { to, from: el.scrollTop };
      lapse?.();
      let frames = INTENT_FRAMES;
      const tick = () => {
        lapse = --frames > 0 ? nextFrame(tick) : null;
        if (lapse) return;
        // Growth the intent held back is followed now.
        intent.current = false;
        edge.current = null;
        if (following.current) pin(el);
      };
      lapse = nextFrame(tick);
    };
    renewIntent.current = () => meant();
    // The page's scrolling keys reach the log from wherever the keyboard is, unless a field takes them.
    const key = (ev: KeyboardEvent) => {
      const t = ev.target;
      const field = t instanceof HTMLElement && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));
      if (field || !SCROLLING_KEYS.has(ev.key)) return;
      // Home and End scroll the log when it has the keyboard, or nothing has (the reader clicked its text).
      const scrollsLog = t === document.body || (t instanceof Node && el.contains(t));
      const plain = scrollsLog && !ev.altKey && !ev.metaKey && !ev.shiftKey;
      meant(plain && ev.key === "Home" ? "top" : plain && ev.key === "End" ? "end" : null);
    };
    const scrollsBy = () => meant();
    const down = () => {
      meant();
      pressed.current = true;
    };
    const up = () => {
      pressed.current = false;
    };
    // The engine may keep a release over a scroll bar to itself: a move with no button held ends the press too.
    const moved = (ev: MouseEvent) => {
      if (ev.buttons === 0) pressed.current = false;
    };
    el.addEventListener("wheel", scrollsBy, { passive: true });
    window.addEventListener("keydown", key, true);
    el.addEventListener("touchmove", scrollsBy, { passive: true });
    el.addEventListener("mousedown", down);
    window.addEventListener("mouseup", up);
    window.addEventListener("mousemove", moved);
    return () => {
      lapse?.();
      renewIntent.current = null;
      el.removeEventListener("wheel", scrollsBy);
      window.removeEventListener("keydown", key, true);
      el.removeEventListener("touchmove", scrollsBy);
      el.removeEventListener("mousedown", down);
      window.removeEventListener("mouseup", up);
      window.removeEventListener("mousemove", moved);
    };
  }, [log, pin]);

  const follow = useCallback(() => {
    const el = log.current;
    following.current = true;
    // A scroll the reader began before no longer counts against the end.
    intent.current = false;
    edge.current = null;
    anchor.current = null;
    setBehind(false);
    if (el) pin(el);
  }, [log, pin]);

  // A hit brought into view is where the reader is, when the log moved to show it: the log no longer follows, and
  // keeps its place from there. A hit already in view leaves the log as it was.
  const reveal = useCallback(
    (el: Element) => {
      const l = log.current;
      const before = l?.scrollTop;
      el.scrollIntoView?.({ block: "center" });
      if (!l || l.scrollTop === before) return;
      following.current = false;
      lastTop.current = l.scrollTop;
      setBehind(true);
      const inner = content.current;
      if (inner) anchor.current = anchorAt(l, inner);
    },
    [log, content],
  );

  const searchOpened = useCallback(() => {
    followedAtSearch.current ??= following.current;
  }, []);
  const searchClosed = useCallback(() => {
    const followed = followedAtSearch.current;
    followedAtSearch.current = null;
    const el = log.current;
    if (followed || (el && atEnd(el))) follow();
  }, [log, follow]);

  return { log, content, behind, onScroll, follow, reveal, searchOpened, searchClosed };
}
