// The turns of one session: the user's message, then the agent's answer as it streams in (text as Markdown,
// thoughts, tool calls with their status and output, other content as named lines), the agent's plan as a checklist,
// and how the turn ended.
//
// The log follows new output while the user is at its bottom, and keeps its end in view when the log itself gets
// shorter; it stays where it is once the user has scrolled up (every step of a smooth scroll the reader began is the
// reader's); a "Jump to latest" button then brings the newest output back. Only a turn that changed renders again.
//
// The log has a search bar of its own (Ctrl+F, opened by the chat): it searches the text as the reader sees it (the
// user's messages, tool calls, thoughts and the answers as formatted; see state/find.ts), in the store rather than
// the view, so that the pieces of a long answer that hold no text in the view yet are found too, and shows each hit
// marked, brought into the view.
import { memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { answerText, type PermissionRequest, type PlanEntry, type Turn, type TurnItem } from "../state/chat";
import { findIn, hitAt, noResult, PROMPT_ITEM, toolTitle, type FindCache } from "../state/find";
import { ContentLine, ToolDetails } from "./AgentContent";
import { copySelection } from "./answerSelection";
import {
  AnswerText,
  FoldBudget,
  LogClosed,
  LogFoldLedger,
  LogFollows,
  markedText,
  RevealHit,
  type AnswerHit,
} from "./AnswerText";
import { FoldLedger } from "../state/foldedHeights";
import { CopyButton } from "./DesktopActions";
import { FindBar } from "./FindBar";
import { MediaItem, mediaUrlsIn } from "./MediaLink";
import { InlineFailure } from "./ErrorLine";
import { e2eLine, e2eSwitchedOn } from "../e2e";
import { nextFrame } from "./nextFrame";
import { TURN_STOPPED } from "../state/status";
import { failed, type Failed } from "../state/failureText";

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

// A tool call's status as the agent sends it, in words; a status the protocol does not name, with its underscores
// read as spaces.
const TOOL_STATUS_WORDS: Record<string, string> = {
  pending: "Waiting",
  in_progress: "Running",
  completed: "Done",
  failed: "Failed",
};

export function toolStatusWords(status: string): string {
  return TOOL_STATUS_WORDS[status] ?? status.replaceAll("_", " ");
}

// A search hit in a part of a turn shown as plain text (the user's message, a thought, a tool call's title): marked,
// and brought into view whenever the search visits it.
function HitText({ text, hit }: { text: string; hit: AnswerHit | null }) {
  const ref = useRef<HTMLSpanElement>(null);
  const reveal = useContext(RevealHit);
  const seq = hit?.seq ?? 0;
  useLayoutEffect(() => {
    const mark = ref.current?.querySelector("mark");
    if (seq !== 0 && mark) reveal(mark);
  }, [seq, reveal]);
  return hit ? <span ref={ref}>{markedText(text, hit.start, hit.end)}</span> : text;
}

// keepsEnd: a text keeps its end shown (see TurnView).
function Item({
  item,
  onOpenError,
  hit,
  keepsEnd,
}: {
  item: TurnItem;
  onOpenError: (failure: Failed) => void;
  hit: AnswerHit | null;
  keepsEnd: boolean;
}) {
  switch (item.kind) {
    case "text":
      return <AnswerText text={item.text} grown={item.grown} onOpenError={onOpenError} hit={hit} keepsEnd={keepsEnd} />;
    case "thought":
      return (
        <div className="thought">
          <HitText text={item.text} hit={hit} />
        </div>
      );
    case "tool":
      return (
        <div
          className="tool-call"
          data-testid="tool-call"
          data-tool-call-id={item.call.id}
          data-status={item.call.status ?? ""}
        >
          <span className="tool-title">
            <HitText text={toolTitle(item.call.title)} hit={hit} />
          </span>
          {item.call.status && <span className="tool-status">{toolStatusWords(item.call.status)}</span>}
          {mediaUrlsIn(item.call.title ?? "").map((url) => (
            <MediaItem key={url} url={url} />
          ))}
          <ToolDetails call={item.call} onOpenError={onOpenError} />
        </div>
      );
    case "content":
      return <ContentLine part={item.part} onOpenError={onOpenError} />;
    case "permission":
      return <PermissionLine request={item.request} />;
  }
}

// What a tool of that kind does, for the permission line ("edit" -> "edits files").
const TOOL_KINDS: Record<string, string> = {
  read: "reads files",
  edit: "edits files",
  delete: "deletes files",
  move: "moves files",
  search: "searches",
  execute: "runs commands",
  fetch: "fetches from the internet",
};

// A permission the agent asked for, on a line of its own: what it asked to do, and that it was not done.
export function PermissionLine({ request }: { request: PermissionRequest }) {
  const what = request.title ? `“${request.title}”` : "a tool";
  const kind = request.toolKind ? TOOL_KINDS[request.toolKind] : undefined;
  useEffect(() => e2eLine("permission", `${request.title ?? ""} ${request.toolKind ?? ""}`), [request]);
  return (
    <p className="permission-request" data-testid="permission-request" role="note">
      The agent asked for permission to run {what}
      {kind && ` (a tool that ${kind})`}. Tovik does not grant permissions, so the tool was not run.
    </p>
  );
}

function Plan({ plan }: { plan: PlanEntry[] }) {
  return (
    <ul className="plan" data-testid="plan" aria-label="Plan">
      {plan.map((e, i) => (
        <li key={i} data-status={e.status} className={"plan-" + e.status}>
          <input type="checkbox" readOnly disabled checked={e.status === "completed"} aria-label={e.content} />
          <span>{e.content}</span>
          {e.status === "in_progress" && <span className="muted"> (under way)</span>}
        </li>
      ))}
    </ul>
  );
}

// The log's last answer, whose end the log's end shows: the last text of the last turn that has one, as the turn's
// id and the item's index (null: none).
export function lastAnswerAt(turns: Turn[]): { turn: string; item: number } | null {
  for (let t = turns.length - 1; t >= 0; t--) {
    const items = turns[t].items;
    for (let i = items.length - 1; i >= 0; i--) if (items[i].kind === "text") return { turn: turns[t].id, item: i };
  }
  return null;
}

// hit: the search hit shown, when it lies in this turn's answer (item: which text part holds it); endItem: the item
// that is the log's last answer, -1 when the turn holds none. That answer keeps its last run of pieces shown, and so
// does the text a running turn is still streaming (its last item); the other answers' last runs fold with the rest
// once the reader is far from them, so that the log's height stays bounded however many long answers it shows.
const TurnView = memo(function TurnView({
  t,
  onOpenError,
  hit,
  endItem,
}: {
  t: Turn;
  onOpenError: (failure: Failed) => void;
  hit: (AnswerHit & { item: number }) | null;
  endItem: number;
}) {
  // The answer's text is made when it is copied: a long one is a pass over all of it.
  const answered = !t.running && t.items.some((i) => i.kind === "text" && i.text.length > 0);
  const answer = useCallback(() => answerText(t), [t]);
  return (
    <article data-testid="turn" data-turn-id={t.id} data-running={t.running}>
      {t.prompt !== null && (
        <div className="user-message" data-testid="user-message">
          <HitText text={t.prompt} hit={hit?.item === PROMPT_ITEM ? hit : null} />
          {t.attachments.length > 0 && <div className="muted">Attached: {t.attachments.join(", ")}</div>}
        </div>
      )}
      <div className="agent-answer" data-testid="agent-answer">
        {t.items.map((item, i) => (
          <Item
            key={i}
            item={item}
            onOpenError={onOpenError}
            hit={hit?.item === i ? hit : null}
            keepsEnd={i === endItem || (t.running && i === t.items.length - 1)}
          />
        ))}
        {t.running && <div className="muted">{t.cancelling ? "Cancelling…" : "Working…"}</div>}
      </div>
      {/* Outside the answer, so that the answer's own text stays the agent's words alone. */}
      {answered && (
        <div className="turn-actions" data-testid="turn-actions">
          <CopyButton
            text={answer}
            title="Copy the answer"
            label="Copy answer"
            onError={(e) => onOpenError(failed("Could not copy the answer", e))}
          />
        </div>
      )}
      {t.plan && t.plan.length > 0 && <Plan plan={t.plan} />}
      {!t.running && t.stopReason !== null && (
        <div className="muted" data-testid="stop-reason" data-stop-reason={t.stopReason}>
          {stopReasonText(t.stopReason)}
        </div>
      )}
      {/* The user's own stop ends the turn as a note; any other end is a failure, worded by the failure table. */}
      {t.error?.native === TURN_STOPPED && (
        <p className="muted turn-stopped" data-testid="turn-error" role="status">
          {t.error.native}
        </p>
      )}
      {t.error !== null && t.error.native !== TURN_STOPPED && (
        <p className="error" data-testid="turn-error" role="alert">
          <InlineFailure failure={t.error} context="agent" />
        </p>
      )}
    </article>
  );
});

// The turn's element in the log.
function turnOf(log: HTMLElement, turnId: string): HTMLElement | undefined {
  return Array.from(log.querySelectorAll<HTMLElement>("[data-turn-id]")).find((a) => a.dataset.turnId === turnId);
}

// Whether the turn's end (its last end line: "Done.", the stopped or failed line) and its answer's Copy, when it has
// one, lie inside the log's visible box.
function turnEndShown(log: HTMLElement, turnId: string): boolean {
  const turn = turnOf(log, turnId);
  const ends = turn?.querySelectorAll("[data-testid='stop-reason'], [data-testid='turn-error']");
  const end = ends?.[ends.length - 1];
  if (!end) return false;
  const box = log.getBoundingClientRect();
  const bottom = box.top + log.clientHeight;
  const inside = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= bottom + 1;
  };
  const copy = turn?.querySelector("[data-testid='turn-actions'] button");
  return inside(end) && (!copy || inside(copy));
}

// findKey: the search bar opens, or takes the keyboard again, whenever it changes. closed: the session has ended;
// the answers' pieces the reader leaves give back what they show.
export function ChatLog({
  turns,
  onOpenError,
  findKey = 0,
  closed = false,
}: {
  turns: Turn[];
  onOpenError: (failure: Failed) => void;
  findKey?: number;
  closed?: boolean;
}) {
  const log = useRef<HTMLDivElement>(null);
  // Whether the log follows new output; the user's scrolling decides.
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
  function pin(el: HTMLElement) {
    el.scrollTop = el.scrollHeight;
    pinnedAt.current = el.scrollTop;
    heightSeen.current = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }

  const content = useRef<HTMLDivElement>(null);
  // The view keeps no place of its own when content above it changes height (a piece taking its text or its
  // formatting as the reader comes near): whenever the content may have moved (it changed size, or the log
  // scrolled), the log scrolls by what the anchor moved, before the frame is drawn, and takes a new anchor.
  const anchor = useRef<Anchor | null>(null);
  function keepPlace() {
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
  }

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
  }, [turns]);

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
  }, []);

  // A selection across pieces of an answer that hold no text yet is copied whole.
  useEffect(() => {
    const onCopy = (ev: ClipboardEvent) => {
      if (log.current) copySelection(ev, log.current);
    };
    document.addEventListener("copy", onCopy);
    return () => document.removeEventListener("copy", onCopy);
  }, []);

  function onScroll() {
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
  }

  // The search: the bar is open while finding; at is the hit shown (from 0), seq counts the visits to hits.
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
    setFinding(true);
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
  function closeFind() {
    setFinding(false);
    const back = returnTo.current;
    returnTo.current = null;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
  }
  // A hit brought into the view is where the reader is: the log no longer follows, and keeps its place from there.
  const reveal = useCallback((el: Element) => {
    following.current = false;
    el.scrollIntoView?.({ block: "center" });
    const l = log.current;
    const inner = content.current;
    if (l && inner) anchor.current = anchorAt(l, inner);
  }, []);

  // For the end-to-end tests: once the last turn has ended, whether its end is on screen ("E2E log-end shown" or
  // "hidden"), said once its answer is shown whole and the layout has settled (the content kept its height for a
  // frame), and again whenever that changes as the log scrolls or changes size, at most once a frame. Nothing is
  // worked out when the lines are off.
  const last = turns[turns.length - 1];
  const ended = last && !last.running ? last.id : null;
  useEffect(() => {
    const el = log.current;
    const inner = content.current;
    if (!e2eSwitchedOn() || ended === null || !el || !inner) return;
    // Where the log is ("E2E log-box <left> <top> <right> <bottom>"), for a test that clicks it to scroll it with its
    // keys.
    const box = el.getBoundingClientRect();
    e2eLine("log-box", [box.left, box.top, box.right, box.bottom].map(Math.round).join(" "));
    let said: boolean | null = null;
    let height = -1;
    let cancel: (() => void) | null = null;
    const check = () => {
      cancel = null;
      // An answer still being shown a part a frame has not reached its end yet.
      if (turnOf(el, ended)?.querySelector(".answer-text[data-revealing]")) {
        cancel = nextFrame(check);
        return;
      }
      const h = inner.getBoundingClientRect().height;
      if (said === null && h !== height) {
        height = h;
        cancel = nextFrame(check);
        return;
      }
      const shown = turnEndShown(el, ended);
      if (shown !== said) e2eLine("log-end", shown ? "shown" : "hidden");
      said = shown;
    };
    const schedule = () => {
      cancel ??= nextFrame(check);
    };
    schedule();
    el.addEventListener("scroll", schedule);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    ro?.observe(el);
    ro?.observe(inner);
    return () => {
      cancel?.();
      el.removeEventListener("scroll", schedule);
      ro?.disconnect();
    };
  }, [ended]);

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
  }, []);

  // The answers' folded runs share one budget, whatever number of long answers the log shows.
  const budget = useContext(FoldBudget);
  const ledger = useMemo(() => new FoldLedger(budget), [budget]);
  const endAnswer = lastAnswerAt(turns);

  function jump() {
    const el = log.current;
    following.current = true;
    setBehind(false);
    if (el) pin(el);
  }

  return (
    <div className="chat-log-frame">
      {finding && (
        <FindBar
          query={query}
          at={shownAt}
          total={result.total}
          focusKey={findKey}
          onQuery={search}
          onStep={step}
          onClose={closeFind}
        />
      )}
      {/* The log takes the keyboard when it is clicked (out of the Tab order): the engine scrolls with the keys what
          holds the keyboard, else what was last clicked, and a click on an answer's piece whose run has folded since
          (or whose text was formatted since) left the keys nothing to scroll. */}
      <div id="chat-log" className="chat-log" ref={log} onScroll={onScroll} tabIndex={-1}>
        <div ref={content}>
          <LogFoldLedger.Provider value={ledger}>
            <LogClosed.Provider value={closed}>
              <LogFollows.Provider value={!behind}>
                <RevealHit.Provider value={reveal}>
                  {turns.map((t) => (
                    <TurnView
                      key={t.id}
                      t={t}
                      onOpenError={onOpenError}
                      hit={finding && hit?.turn === t.id ? hit : null}
                      endItem={endAnswer?.turn === t.id ? endAnswer.item : -1}
                    />
                  ))}
                </RevealHit.Provider>
              </LogFollows.Provider>
            </LogClosed.Provider>
          </LogFoldLedger.Provider>
        </div>
      </div>
      {behind && (
        <button type="button" id="chat-jump" className="jump" onClick={jump}>
          Jump to latest ↓
        </button>
      )}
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
