// An agent's answer as Markdown (CommonMark with tables, task lists and fenced code). Raw HTML from the agent is
// never rendered; links open in the user's browser through the opener, code blocks have a copy button.
//
// A long answer is cut into pieces (state/segments.ts) that render on their own, so that text streaming into the
// last piece formats only that piece. Formatting costs far more than showing text, so a piece is formatted only
// as it comes near the visible part of the log, one piece a task (the last piece always); until then, and for a
// piece of a block too long to format, it shows as plain text. A piece the reader has not come near is an empty
// block of about its height.
//
// Taking on new text (cutting, showing, formatting) is rendered as a transition, from a deferred copy of the text:
// a key or click gets its own render at once, without the answer's work, and the answer's render gives way to it
// between components. (Otherwise each key typed while an answer streamed carried a frame's share of the answer's
// work in its own render.)
//
// Markdown reads the same in pieces as whole: each piece is given the link and footnote definitions it refers to
// wherever in the answer they lie, footnotes are numbered over the whole answer and shown once, at its end, and a
// line cut between pieces flows on without a break.
import {
  createContext,
  memo,
  startTransition,
  useContext,
  useDeferredValue,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { type Components } from "react-markdown";
import { commands, errorText } from "../bridge";
import {
  definitionsFor,
  noteText,
  segmentMore,
  withDefinitions,
  type Definitions,
  type Piece as TextPiece,
  type Segments,
} from "../state/segments";
import { elementsOf, useFormatted } from "../markdown/Formatted";
import {
  estimatedHeight,
  FOLD_BUDGET,
  foldedHeight,
  FoldLedger,
  foldScale,
  mappedOffset,
  RUN_PIECES,
  runsOf,
} from "../state/foldedHeights";
import { textParts, type TextParts } from "../state/chat";
import { sliceParts } from "../state/partSlices";
import { MARK_CLASS, nthMatch } from "./findMark";
import { isFileUrl, isMediaUrl, MediaItem, SaveAs } from "./MediaLink";
import { nextFrame } from "./nextFrame";
import { useTransientLabel } from "./useTransientLabel";
import { failed, type Failed } from "../state/failureText";

// The addresses the opener may open.
export function openable(href: string | undefined): href is string {
  return !!href && /^(https?:|mailto:|tel:)/i.test(href);
}

interface HastNode {
  type: string;
  value?: string;
  children?: HastNode[];
}

function textOf(node: HastNode | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(textOf).join("");
}

function CodeBlock({ children, code }: { children: ReactNode; code: string }) {
  const [copied, setCopied] = useTransientLabel<"copied" | "failed">();
  async function copy() {
    try {
      await navigator.clipboard.writeText(code);
      setCopied("copied");
    } catch {
      setCopied("failed");
    }
  }
  return (
    <div className="code-block">
      <button
        type="button"
        className="code-copy"
        data-testid="code-copy"
        aria-label={copied === "copied" ? "Code copied" : copied === "failed" ? "Could not copy the code" : "Copy code"}
        onClick={() => void copy()}
      >
        {copied === "copied" ? "Copied" : copied === "failed" ? "Could not copy" : "Copy"}
      </button>
      <pre>{children}</pre>
    </div>
  );
}

// A link the desktop's opener opens (href must be openable); a failure is told through onOpenError.
export function WebLink({
  href,
  children,
  onOpenError,
}: {
  href: string;
  children: ReactNode;
  onOpenError: (failure: Failed) => void;
}) {
  return (
    <a
      href={href}
      title={href}
      onClick={(ev) => {
        ev.preventDefault();
        commands.openUrl(href).catch((e: unknown) => onOpenError(failed(`Could not open ${href}`, errorText(e))));
      }}
    >
      {children}
    </a>
  );
}

function Link({
  href,
  children,
  onOpenError,
}: {
  href?: string;
  children: ReactNode;
  onOpenError: (failure: Failed) => void;
}) {
  if (href && isMediaUrl(href)) return <MediaItem url={href}>{children}</MediaItem>;
  if (!openable(href)) return <span className="link-text">{children}</span>;
  const link = (
    <WebLink href={href} onOpenError={onOpenError}>
      {children}
    </WebLink>
  );
  if (!isFileUrl(href)) return link;
  return (
    <span className="file-link">
      {link} <SaveAs url={href} onError={onOpenError} />
    </span>
  );
}

// The footnote a reference of a piece's Markdown points to: its label, as the formatter writes it into the address.
const NOTE_HREF = "#user-content-fn-";
function noteLabelOf(href: string | undefined): string | null {
  if (!href?.startsWith(NOTE_HREF)) return null;
  try {
    return decodeURIComponent(href.slice(NOTE_HREF.length));
  } catch {
    return href.slice(NOTE_HREF.length);
  }
}

// A reference to a footnote: its number over the whole answer, and a link to the note at the answer's end.
function NoteReference({ label, number }: { label: string; number: number }) {
  return (
    <a
      href={"#note-" + encodeURIComponent(label)}
      className="note-ref"
      onClick={(ev) => {
        ev.preventDefault();
        const answer = ev.currentTarget.closest(".answer-text");
        for (const li of answer?.querySelectorAll<HTMLElement>("[data-note]") ?? [])
          if (li.dataset.note === label) li.scrollIntoView({ block: "nearest" });
      }}
    >
      {number}
    </a>
  );
}

// The answer's definitions, for the links its pieces render.
const DefinitionsOf = createContext<Definitions | null>(null);

function MarkdownLink({
  href,
  children,
  footnote,
  onOpenError,
}: {
  href?: string;
  children: ReactNode;
  footnote: boolean;
  onOpenError: (failure: Failed) => void;
}) {
  const defs = useContext(DefinitionsOf);
  const label = footnote ? noteLabelOf(href) : null;
  const number = label === null ? undefined : defs?.order.get(label);
  if (label !== null && number !== undefined) return <NoteReference label={label} number={number} />;
  return (
    <Link href={href} onOpenError={onOpenError}>
      {children}
    </Link>
  );
}

function componentsFor(onOpenError: (failure: Failed) => void): Components {
  return {
    pre: ({ node, children }) => <CodeBlock code={textOf(node)}>{children}</CodeBlock>,
    a: ({ href, children, node }) => (
      <MarkdownLink href={href} footnote={node?.properties?.dataFootnoteRef !== undefined} onOpenError={onOpenError}>
        {children}
      </MarkdownLink>
    ),
    // A piece's own footnote list: the answer shows one list for all its pieces, at its end.
    section: ({ node, children }) =>
      node?.properties?.dataFootnotes !== undefined ? null : <section>{children}</section>,
    // A picture from the agent is not fetched into the page: it shows as a link to open.
    img: ({ src, alt }) => (
      <Link href={typeof src === "string" ? src : undefined} onOpenError={onOpenError}>
        {alt || (typeof src === "string" ? src : "image")}
      </Link>
    ),
  };
}

// Pieces are formatted ahead of the reader: once one comes within FORMAT_AHEAD pixels of the visible part of the
// scrolling log that holds it, it waits in a queue, and the queue formats one piece a task, each after a frame, so
// that scrolling and typing are never held up behind more than one piece.
export const FORMAT_AHEAD = 1600;

const observers = new WeakMap<Element, IntersectionObserver>();
const seenHandlers = new WeakMap<Element, () => void>();
const leftHandlers = new WeakMap<Element, () => void>();
// The pieces the observer last saw near (a held piece looks here once it is held no more: see useNear).
const nearNow = new WeakSet<Element>();

// Runs the function two frames from now (see nextFrame); answers a function that calls it off.
function afterTwoFrames(run: () => void): () => void {
  let cancel = nextFrame(() => {
    cancel = nextFrame(run);
  });
  return () => cancel();
}

// The observer of the scrolling element that holds el (the page's viewport when none does).
function observerFor(el: Element): IntersectionObserver {
  const root = el.closest(".chat-log");
  const key = root ?? document.documentElement;
  let io = observers.get(key);
  if (!io) {
    io = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (e.isIntersecting) nearNow.add(e.target);
          else nearNow.delete(e.target);
          (e.isIntersecting ? seenHandlers : leftHandlers).get(e.target)?.();
        }
      },
      { root, rootMargin: `${FORMAT_AHEAD}px 0px` },
    );
    observers.set(key, io);
  }
  return io;
}

const waiting = new Set<() => void>();
let formatting = false;

function formatNext() {
  if (formatting || waiting.size === 0) return;
  formatting = true;
  // A task after the next frame has been drawn; a hidden window draws none, so a timer stands in.
  nextFrame(
    () =>
      setTimeout(() => {
        formatting = false;
        const first = waiting.values().next().value;
        if (first) {
          waiting.delete(first);
          first();
        }
        formatNext();
      }, 0),
    250,
  );
}

// Tells whether the piece has come near the visible part of the log (it stays so), and whether it may be formatted:
// once it has come near and its turn in the queue has come (a plain piece never waits in it). Both hold at once
// for a piece already formatted; where the page cannot tell what is near (no IntersectionObserver), every piece is
// near and none waits to be formatted.
//
// A held piece (see LogFollows) that comes near is taken as near only once it is held no more, and if it still is
// near two frames later, when the observer has looked again after the log moved on.
//
// In a log that is done with (release: its session has closed), a piece gives back what it shows once it is no
// longer near, and is an empty block of the height it had until the reader comes near it again; its text stays in
// the store.
function useNear(
  ref: React.RefObject<HTMLElement | null>,
  already: boolean,
  plain: boolean,
  release: boolean,
  hold: Hold,
): { near: boolean; formatted: boolean; height: number | null } {
  const observable = typeof IntersectionObserver !== "undefined";
  const [near, setNear] = useState(already || !observable);
  const [formatted, setFormatted] = useState(already);
  // The height the piece had as it gave back what it showed.
  const [height, setHeight] = useState<number | null>(null);
  if (already && !formatted) setFormatted(true);
  if (already && !near) setNear(true);
  useEffect(() => {
    const el = ref.current;
    if (formatted || !el || !observable) return;
    const format = () => startTransition(() => setFormatted(true));
    const stop = whenNear(el, hold, () => {
      startTransition(() => setNear(true));
      if (plain) return; // a piece that is not Markdown of its own has nothing to wait for
      waiting.add(format);
      formatNext();
    });
    return () => {
      stop();
      waiting.delete(format);
    };
  }, [ref, formatted, observable, plain, hold]);
  const shown = near && (formatted || plain) && !already;
  useEffect(() => {
    const el = ref.current;
    if (!release || !shown || !el || !observable) return;
    const io = observerFor(el);
    leftHandlers.set(el, () => {
      setHeight(el.getBoundingClientRect().height);
      setNear(false);
      setFormatted(false);
    });
    io.observe(el);
    return () => {
      io.unobserve(el);
      leftHandlers.delete(el);
    };
  }, [ref, release, shown, observable]);
  return { near: near || already, formatted: formatted || already, height };
}

// Whether the log's session has closed: its pieces then give back what they show once the reader has left them.
export const LogClosed = createContext(false);

// Whether the log follows its end (the reader has not scrolled up). While it does, the pieces of an answer that is
// still taking text on are held: the log moves down with every part shown (a part a frame, see REVEAL_PER_FRAME),
// and the pieces it passes on the way would be shown only to be left a frame later.
export const LogFollows = createContext(false);

// Whether an answer's pieces are held (see LogFollows): a piece that comes near reads it, and asks to be told when
// they are let go. The pieces read it rather than take it as a property, so that letting them go renders none of
// them again (a long answer has thousands).
class Hold {
  held = false;
  private waiting = new Set<() => void>();

  set(held: boolean) {
    this.held = held;
    if (held) return;
    const waiting = [...this.waiting];
    this.waiting.clear();
    for (const told of waiting) told();
  }

  // Tells told once the pieces are let go; answers a function that calls it off.
  whenLetGo(told: () => void): () => void {
    this.waiting.add(told);
    return () => void this.waiting.delete(told);
  }
}

// Runs of pieces (see state/foldedHeights.ts). A run is folded, one empty block of its scaled estimate, while the
// log's answers are over the budget and the run is far from the view; it is shown as its pieces once it comes near
// (as a piece does, FORMAT_AHEAD), and folded again once all its pieces are more than FOLD_AWAY pixels from the view.
// A run is never folded while it holds a search hit, or the last piece of an answer that keeps its end (the log's
// last answer, whose end the log's end shows, and an answer still streaming); an earlier answer's last run folds like
// any other, within the budget.
//
// A run that opens keeps the reader's place: when the view shows what follows the folded block (the reader came to
// it from below, or went to the log's end), what follows stays where it is; when the view lies inside the block (a
// jump into it), the view's top edge is put as far into the shown run as it was into the block (mappedOffset).
export const FOLD_AWAY = 2 * FORMAT_AHEAD;

// What the answers of a log may take before their far runs are folded (a test gives a small one).
export const FoldBudget = createContext(FOLD_BUDGET);

// The log's account of its answers' heights, which they all fold by (see FoldLedger); an answer outside any log
// folds by its own total alone.
export const LogFoldLedger = createContext<FoldLedger | null>(null);

const noLedger = () => () => {};

const farObservers = new WeakMap<Element, IntersectionObserver>();
const farHandlers = new WeakMap<Element, (near: boolean) => void>();

function farObserverFor(el: Element): IntersectionObserver {
  const root = el.closest(".chat-log");
  const key = root ?? document.documentElement;
  let io = farObservers.get(key);
  if (!io) {
    io = new IntersectionObserver(
      (entries) => {
        for (const e of entries) farHandlers.get(e.target)?.(e.isIntersecting);
      },
      { root, rootMargin: `${FOLD_AWAY}px 0px` },
    );
    farObservers.set(key, io);
  }
  return io;
}

// Which of a shown run's pieces lie within FOLD_AWAY of the view: told once none does (every piece seen at least
// once).
class RunPlaces {
  private tracked = new Set<Element>();
  private seen = new Set<Element>();
  private near = new Set<Element>();
  private onAway: (() => void) | null = null;

  // What to call once none of the pieces is near (none: nothing).
  whenAway(told: (() => void) | null) {
    this.onAway = told;
    if (told) this.check();
  }

  track(el: Element): () => void {
    this.tracked.add(el);
    farHandlers.set(el, (near) => {
      this.seen.add(el);
      if (near) this.near.add(el);
      else this.near.delete(el);
      this.check();
    });
    const io = farObserverFor(el);
    io.observe(el);
    return () => {
      io.unobserve(el);
      farHandlers.delete(el);
      this.tracked.delete(el);
      this.seen.delete(el);
      this.near.delete(el);
    };
  }

  private check() {
    if (this.near.size > 0 || this.seen.size < this.tracked.size) return;
    this.onAway?.();
  }

  // The part of the log the shown pieces take: from the top of the first to the bottom of the last.
  extent(): { top: number; bottom: number } | null {
    let top = Infinity;
    let bottom = -Infinity;
    for (const el of this.tracked) {
      const r = el.getBoundingClientRect();
      top = Math.min(top, r.top);
      bottom = Math.max(bottom, r.bottom);
    }
    return bottom > top ? { top, bottom } : null;
  }
}

// Tells onNear once el has come near the view and its answer's pieces are not held (see useNear); answers a
// function that calls it off.
function whenNear(el: Element, hold: Hold, onNear: () => void): () => void {
  const io = observerFor(el);
  let letGo: (() => void) | null = null;
  let later: (() => void) | null = null;
  seenHandlers.set(el, () => {
    if (hold.held) {
      letGo ??= hold.whenLetGo(() => {
        letGo = null;
        later = afterTwoFrames(() => {
          later = null;
          if (nearNow.has(el)) seenHandlers.get(el)?.();
        });
      });
      return;
    }
    io.unobserve(el);
    seenHandlers.delete(el);
    onNear();
  });
  io.observe(el);
  return () => {
    io.unobserve(el);
    seenHandlers.delete(el);
    letGo?.();
    later?.();
  };
}

// How the log brings a search hit into view (the element of its mark, else of its piece).
export const RevealHit = createContext<(el: Element) => void>((el) => el.scrollIntoView?.({ block: "center" }));

// A search hit in an answer: the piece it lies in, where it lies in the piece's shown text and which match of the
// query it is there; seq tells one visit from the next.
export interface AnswerHit {
  piece: number;
  start: number;
  end: number;
  nth: number;
  query: string;
  seq: number;
}

// A piece's plain text with the hit (offsets in it) marked.
export function markedText(text: string, start: number, end: number): ReactNode {
  if (start < 0) return text;
  return (
    <>
      {text.slice(0, start)}
      <mark className={MARK_CLASS}>{text.slice(start, end)}</mark>
      {text.slice(end)}
    </>
  );
}

// Where each piece shown came from in the answer's text, for copying a selection that holds pieces without their
// text (see answerSelection.ts).
// A folded run's is made when it is asked for: a copy of a long answer's text that only a copy of a selection reads.
export const pieceSources = new WeakMap<Element, string | (() => string)>();

// A piece holds its text only once it has come near the visible part of the log; until then it is an empty block of
// its estimated height, so that the view lays out only what the reader has come near. (Content the view skips
// itself, with content-visibility, made every change of a piece cost a layout over all of a long answer's pieces:
// 70-350 ms at 10 MB.) Such a block is named for assistive technologies by a short label (awayLabel). A plain piece that a cut within a line begins or ends flows on from
// or into its neighbour (inline), so that the cut shows no break.
const Piece = memo(function Piece({
  piece,
  text,
  plain,
  last,
  components,
  defs,
  version,
  inline,
  markStart,
  markEnd,
  markQuery,
  markNthAt,
  scrollTo,
  hold,
  places,
}: {
  piece: TextPiece;
  text: string;
  plain: boolean;
  last: boolean;
  components: Components;
  defs: Definitions | null; // null: the piece ends inside an open code block and takes no definitions
  version: number; // changes as the answer's definitions do
  inline: boolean;
  markStart: number; // a search hit in this piece (offsets in its shown text), -1 when it holds none
  markEnd: number;
  markQuery: string; // the query and which match of it in the piece's shown text the hit is
  markNthAt: number;
  scrollTo: number; // changes whenever the search visits a hit that begins in this piece; 0: none does
  hold: Hold; // see LogFollows
  places: RunPlaces | null; // where the run's pieces are, while its answer may fold it
}) {
  const ref = useRef<HTMLDivElement>(null);
  // The piece keeps its element whatever it shows (a block of the same kind in the same place).
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && places) return places.track(el);
  }, [places]);
  // The piece still streaming is always shown formatted, and stays so once it is done (until its log is closed); so
  // is a piece a search visits.
  const closed = useContext(LogClosed);
  const { near, formatted, height } = useNear(ref, (last && !closed) || markStart >= 0, plain, closed, hold);
  const reveal = useContext(RevealHit);
  useLayoutEffect(() => {
    const el = ref.current;
    if (scrollTo !== 0 && el) reveal(el.querySelector("mark." + MARK_CLASS) ?? el);
  }, [scrollTo, reveal]);
  useLayoutEffect(() => {
    if (ref.current) pieceSources.set(ref.current, text);
  }, [text]);
  const markdown = formatted && !plain;
  // The definitions object grows in place: version tells when to look again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const uses = useMemo(() => (markdown && defs ? definitionsFor(text, defs) : null), [markdown, text, defs, version]);
  const numbers = uses?.notes.map((l) => defs?.order.get(l) ?? 0).join(",") ?? "";
  const source = withDefinitions(text, uses?.lines);
  const tree = useFormatted(markdown ? source : null);
  const shown = useMemo(
    () =>
      tree
        ? elementsOf(
            tree,
            components,
            markStart >= 0 ? { query: markQuery, nth: markNthAt } : null,
            defs?.order ?? null,
          )
        : null,
    // The footnotes' numbers are read by the components as they render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tree, components, numbers, markStart, markQuery, markNthAt],
  );
  if (!near)
    return (
      <div
        className="piece-away"
        ref={ref}
        role="group"
        aria-label={awayLabel([piece])}
        style={{ height: height ?? estimatedHeight(text) }}
      />
    );
  if (shown)
    return (
      <div className="md" ref={ref}>
        {shown}
      </div>
    );
  // A piece of Markdown not formatted yet shows its source: the hit is the same match of the query there.
  const plainMark = markStart < 0 || plain ? null : nthMatch(text, { query: markQuery, nth: markNthAt });
  return (
    <div className={inline ? "md-plain md-inline" : "md-plain"} ref={ref}>
      {plainMark ? markedText(text, plainMark[0], plainMark[1]) : markedText(text, markStart, markEnd)}
    </div>
  );
});

// What assistive technologies are told of a piece, or a folded run of pieces, that holds no text in the view: a short
// label with how many paragraphs it holds, made once; never its text (a long answer's run holds hundreds of
// kilobytes).
const paragraphCounts = new WeakMap<TextPiece, number>();

function paragraphsOf(piece: TextPiece): number {
  let n = paragraphCounts.get(piece);
  if (n === undefined) {
    n = piece.text.split(/\n[ \t]*\n/).filter((block) => block.trim() !== "").length;
    paragraphCounts.set(piece, n);
  }
  return n;
}

export function awayLabel(pieces: readonly TextPiece[]): string {
  const n = pieces.reduce((sum, p) => sum + paragraphsOf(p), 0);
  return `Part of the answer, ${n} ${n === 1 ? "paragraph" : "paragraphs"}`;
}

// A run of an answer's pieces (see FOLD_AWAY): its pieces, or one empty block while it is folded.
// first: the index of its first piece in the answer; lastAt: the index of the piece still streaming when the run
// holds it, else -1; cutBefore: the piece before the run ends within a line; more: a piece follows the run; keepsEnd:
// the answer keeps its last run shown (see FOLD_AWAY).
const Run = memo(function Run({
  pieces,
  first,
  lastAt,
  keepsEnd,
  cutBefore,
  more,
  fenceAtEnd,
  estimate,
  scale,
  components,
  defs,
  version,
  hit,
  hold,
}: {
  pieces: TextPiece[];
  first: number;
  lastAt: number;
  keepsEnd: boolean;
  cutBefore: boolean;
  more: boolean;
  fenceAtEnd: boolean; // the last piece of the run ends inside an open code block
  estimate: number;
  scale: number; // see foldScale: below 1, the run may be folded
  components: Components;
  defs: Definitions;
  version: number;
  hit: AnswerHit | null; // a search hit in this run
  hold: Hold;
}) {
  const observable = typeof IntersectionObserver !== "undefined";
  const pinned = (keepsEnd && lastAt >= 0) || hit !== null;
  const foldable = observable && scale < 1;
  const [open, setOpen] = useState(!foldable || pinned);
  if (pinned && !open) setOpen(true);
  const ref = useRef<HTMLDivElement>(null);
  // Where the view was as the folded block came near, when its top edge lay inside the block (see FOLD_AWAY): below,
  // the view's top edge to the block's bottom, when the view showed what follows the block; else offset, the view's
  // top edge into the block.
  const place = useRef<{ log: Element; below: number } | { log: Element; offset: number; folded: number } | null>(null);
  const [places] = useState(() => new RunPlaces());
  useLayoutEffect(() => {
    places.whenAway(foldable && !pinned ? () => setOpen(false) : null);
  }, [places, foldable, pinned]);
  const folded = foldable && !open;
  useEffect(() => {
    const el = ref.current;
    if (!folded || !el) return;
    return whenNear(el, hold, () => {
      const log = el.closest(".chat-log");
      place.current = null;
      if (log) {
        const box = el.getBoundingClientRect();
        const view = log.getBoundingClientRect();
        const offset = view.top - box.top;
        if (offset > 0 && offset < box.height)
          place.current =
            view.bottom > box.bottom ? { log, below: box.bottom - view.top } : { log, offset, folded: box.height };
      }
      setOpen(true);
    });
  }, [folded, hold]);
  useLayoutEffect(() => {
    const at = place.current;
    place.current = null;
    const shown = places.extent();
    if (folded || !at || !shown) return;
    const viewTop = at.log.getBoundingClientRect().top;
    const target =
      "below" in at
        ? shown.bottom - at.below
        : shown.top + mappedOffset(at.offset, at.folded, shown.bottom - shown.top);
    if (Math.abs(target - viewTop) >= 0.5) at.log.scrollTop += target - viewTop;
  }, [folded, places]);
  if (folded) {
    const label = awayLabel(pieces);
    return (
      <div
        className="piece-away folded"
        ref={(el) => {
          ref.current = el;
          if (el) pieceSources.set(el, () => pieces.map((p) => p.text).join(""));
        }}
        role="group"
        aria-label={label}
        style={{ height: foldedHeight(estimate, scale) }}
      />
    );
  }
  const cutInLine = (j: number) => (j === 0 ? cutBefore : !pieces[j - 1].text.endsWith("\n"));
  const cutAfter = (j: number) => (j < pieces.length - 1 || more) && !pieces[j].text.endsWith("\n");
  return pieces.map((p, j) => {
    const i = first + j;
    const holds = hit !== null && hit.piece === i;
    return (
      <Piece
        key={i}
        piece={p}
        text={p.text}
        plain={p.plain}
        last={i === lastAt}
        components={components}
        defs={j === pieces.length - 1 && fenceAtEnd ? null : defs}
        version={version}
        inline={p.plain && (cutInLine(j) || cutAfter(j))}
        markStart={holds ? hit.start : -1}
        markEnd={holds ? hit.end : -1}
        markQuery={holds ? hit.query : ""}
        markNthAt={holds ? hit.nth : -1}
        scrollTo={holds ? hit.seq : 0}
        hold={hold}
        places={foldable ? places : null}
      />
    );
  });
});

// A whole run's list of pieces (by its first piece) and its estimate, made once.
const runLists = new WeakMap<TextPiece, TextPiece[]>();
const runEstimates = new WeakMap<TextPiece[], number>();

// Each piece's estimated height, made once.
const estimates = new WeakMap<TextPiece, number>();
function estimateOf(piece: TextPiece): number {
  let h = estimates.get(piece);
  if (h === undefined) estimates.set(piece, (h = estimatedHeight(piece.text)));
  return h;
}

// A footnote as its definition gives it, formatted with the answer's link definitions.
const Note = memo(function Note({
  label,
  number,
  text,
  components,
  defs,
  version,
}: {
  label: string;
  number: number;
  text: string;
  components: Components;
  defs: Definitions;
  version: number;
}) {
  const source = useMemo(() => {
    return withDefinitions(text, definitionsFor(text, defs).lines);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text, defs, version]);
  const tree = useFormatted(source);
  const shown = useMemo(() => (tree ? elementsOf(tree, components, null) : text), [tree, components, text]);
  return (
    <li value={number} data-note={label} id={"note-" + encodeURIComponent(label)}>
      {shown}
    </li>
  );
});

// The footnotes the answer refers to and defines, in their numbers' order.
// text: the answer's whole text (read only when it has footnotes).
function Notes({ segments, components, text }: { segments: Segments; components: Components; text: string }) {
  const defs = segments.defs;
  const notes: [string, number, string][] = [];
  if (defs.notes.size === 0) return null;
  for (const [label, number] of defs.order) {
    const note = noteText(segments, label, text);
    if (note !== null) notes.push([label, number, note]);
  }
  if (notes.length === 0) return null;
  return (
    <section className="md notes" aria-label="Footnotes">
      <ol>
        {notes.map(([label, number, text]) => (
          <Note
            key={label}
            label={label}
            number={number}
            text={text}
            components={components}
            defs={defs}
            version={defs.version}
          />
        ))}
      </ol>
    </section>
  );
}

// How much new text one frame shows: an answer that grows by more at once (one update of megabytes) is shown over the
// next frames, a part a frame, so that no frame takes long. A quarter of a megabyte keeps keys typed under load
// within the same 30-85 ms as an eighth, and shows a 10 MB answer a quarter sooner (1.4 s after its last byte
// against 1.8 s on two CPUs).
export const REVEAL_PER_FRAME = 256 * 1024;

// How much new text one frame cuts into pieces: an answer that grows by more at once is cut over the next frames,
// so that the page answers keys and clicks between them.
export const CUT_PER_FRAME = 256 * 1024;

// Where the cutting of an answer stands: its segments, and the next of the text's parts to take (from offset on).
interface Cut {
  segments: Segments;
  parts: string[];
  part: number;
  offset: number;
}

// Whether the first n parts of list a (as many as it has) are those of list b, the same strings.
function sameParts(a: string[], b: string[], n: number): boolean {
  if (a === b) return true;
  for (let k = 0; k < Math.min(n, a.length); k++) if (a[k] !== b[k]) return false;
  return true;
}

// Whether source is an earlier state of the text that prev has already cut past: its parts are the first of prev's.
function cutPast(prev: Cut, source: TextParts): boolean {
  if (prev.part < source.count || (prev.part === source.count && prev.offset === 0)) return false;
  return sameParts(prev.parts, source.parts, source.count);
}

// The cut of the answer's text, taken on from prev as far as one frame cuts. The text is read by its parts, a slice
// of each (the engine makes no copy of a slice), so that growing never makes the whole text anew.
//
// An answer's text only grows, but a render may be given an earlier state of it than the one cut (the deferred text
// lags behind the latest while keys are typed, and a frame's cutting was asked for with the text of its time): the
// cut then stays as it is. (Cutting again from the start made the answer shrink and grow again before the reader,
// and redid the cutting and showing of all of it.)
function cutMore(prev: Cut | null, source: TextParts): Cut {
  if (prev && cutPast(prev, source)) return prev;
  const parts = source.parts;
  let from = prev && prev.part <= source.count ? prev : null;
  if (from && from.parts !== parts) {
    if (
      parts.length === 1 &&
      from.segments.length <= parts[0].length &&
      parts[0].startsWith(from.segments.tail, from.segments.base)
    )
      // A text given whole that goes on from the one before.
      from = { ...from, parts, part: 0, offset: from.segments.length };
    else {
      // The same text in another list (a state of the text that was added to again) goes on from where it was.
      from = sameParts(from.parts, parts, from.part + 1) ? { ...from, parts } : null;
    }
  }
  const start = { part: from?.part ?? 0, offset: from?.offset ?? 0 };
  const { slices, at } = sliceParts(parts, source.count, start, CUT_PER_FRAME);
  return { segments: segmentMore(from?.segments ?? null, slices.join("")), parts, ...at };
}

// The answer's text, and the parts it grew by (see state/chat.ts TextParts).
export function AnswerText({
  text: latestText,
  grown,
  onOpenError,
  hit = null,
  keepsEnd = true,
  onShowing,
}: {
  text: string;
  grown?: TextParts;
  onOpenError: (failure: Failed) => void;
  hit?: AnswerHit | null; // the search hit the log shows, when it lies in this answer
  keepsEnd?: boolean; // its last run stays shown: the log's last answer, or one still streaming (see Run)
  onShowing?: (percent: number | null) => void; // how far the text is shown while it is taken on; null: whole
}) {
  // The text as far as this answer has taken it on (see above); until it has caught up, the answer is still being
  // shown.
  const latest = useMemo(() => ({ text: latestText, ...textParts({ text: latestText, grown }) }), [latestText, grown]);
  const source = useDeferredValue(latest);
  const [cut, setCut] = useState<Cut>(() => cutMore(null, source));
  // The text this answer was last cut for: a new text is cut at once as far as a frame's share goes, the rest
  // over the frames after.
  const [cutFor, setCutFor] = useState(source);
  let currentCut = cut;
  if (cutFor !== source) {
    currentCut = cutMore(cut, source);
    setCutFor(source);
    setCut(currentCut);
  }
  const current = currentCut.segments;
  // While it is behind, the last piece cut is no piece still streaming: it waits to be formatted as the others do.
  const behind = currentCut.part < source.count;
  useEffect(() => {
    if (behind) return nextFrame(() => startTransition(() => setCut((c) => cutMore(c, source))), 100);
  }, [behind, currentCut, source]);
  const [components] = useState(() => componentsFor(onOpenError));
  // Every piece, the one still streaming last (the finished ones are read where the cut keeps them: a copy of the
  // list a frame is a pass over all of a long answer's pieces).
  const closedPieces = current.closed;
  const lastPiece = useMemo(
    () => ({ text: current.tail.slice(current.lastStart - current.base), plain: current.lastPlain }),
    [current],
  );
  const total = closedPieces.length + 1;
  const pieceAt = (i: number) => (i < closedPieces.length ? closedPieces[i] : lastPiece);
  // The pieces shown so far; this render adds the next ones up to a frame's share of text (at least one).
  const [revealed, setRevealed] = useState(0);
  let count = Math.min(revealed, total);
  for (let budget = REVEAL_PER_FRAME; count < total; count++) {
    budget -= pieceAt(count).text.length;
    if (budget < 0 && count > revealed) break;
  }
  const all = count === total;
  if (all && revealed !== count) setRevealed(count);
  useEffect(() => {
    if (!all) return nextFrame(() => startTransition(() => setRevealed(count)), 100);
  }, [all, count]);
  // While the log follows this answer as it takes its text on, its pieces are held (see LogFollows).
  const [hold] = useState(() => new Hold());
  const held = useContext(LogFollows) && (behind || !all);
  useLayoutEffect(() => hold.set(held), [hold, held]);
  // The runs shown, each with its pieces (the same list, and estimate, from render to render once it is whole).
  const runs = runsOf(count).map(([a, b]) => {
    const whole = b - a === RUN_PIECES && b <= closedPieces.length;
    let list = whole ? runLists.get(closedPieces[a]) : undefined;
    if (!whole) list = Array.from({ length: b - a }, (_, k) => pieceAt(a + k));
    else if (list?.[b - a - 1] !== closedPieces[b - 1]) {
      list = closedPieces.slice(a, b);
      runLists.set(closedPieces[a], list);
    }
    let estimate = runEstimates.get(list);
    if (estimate === undefined) {
      estimate = list.reduce((sum, p) => sum + estimateOf(p), 0);
      if (whole) runEstimates.set(list, estimate);
    }
    return { first: a, end: b, list, estimate };
  });
  // The scale the log's answers fold by, this one's total counted as it is now; a change of it in another answer
  // renders this one again.
  const budget = useContext(FoldBudget);
  const ledger = useContext(LogFoldLedger);
  const [self] = useState(() => ({}));
  useSyncExternalStore(ledger ? ledger.subscribe : noLedger, () => ledger?.scale() ?? 1);
  const estimated = runs.reduce((sum, run) => sum + run.estimate, 0);
  const scale = ledger ? ledger.scaleFor(self, estimated) : foldScale(estimated, budget);
  useLayoutEffect(() => ledger?.set(self, estimated), [ledger, self, estimated]);
  useLayoutEffect(() => (ledger ? () => ledger.remove(self) : undefined), [ledger, self]);
  const lastAt = behind ? -1 : total - 1;
  const whole = all && !behind && source === latest;
  const percent = whole ? null : Math.floor((100 * (count / total) * current.length) / Math.max(1, latestText.length));
  useLayoutEffect(() => onShowing?.(percent), [onShowing, percent]);
  return (
    <div className="answer-text" data-revealing={whole ? undefined : ""}>
      <DefinitionsOf.Provider value={current.defs}>
        {runs.map(({ first, end, list, estimate }, r) => {
          const holdsLast = end === total;
          return (
            <Run
              key={r}
              pieces={list}
              first={first}
              lastAt={holdsLast ? lastAt : -1}
              keepsEnd={keepsEnd}
              cutBefore={first > 0 && !pieceAt(first - 1).text.endsWith("\n")}
              more={end < total}
              fenceAtEnd={holdsLast && current.fence !== null}
              estimate={estimate}
              scale={scale}
              components={components}
              defs={current.defs}
              version={current.defs.version}
              hit={hit !== null && hit.piece >= first && hit.piece < end ? hit : null}
              hold={hold}
            />
          );
        })}
        {all && <Notes segments={current} components={components} text={source.text} />}
      </DefinitionsOf.Provider>
    </div>
  );
}
