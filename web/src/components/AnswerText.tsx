// An agent's answer as Markdown (CommonMark with tables, task lists and fenced code). Raw HTML from the agent is
// never rendered; links open in the user's browser through the opener, code blocks have a copy button.
//
// A long answer is cut into pieces (state/segments.ts) that render on their own, so that text streaming into the
// last piece formats only that piece. Formatting costs far more than showing text, so a piece is formatted only
// as it comes near the visible part of the log, one piece a task (the last piece always); until then, and for a
// piece of a block too long to format, it shows as plain text. A piece the reader has not come near is an empty
// block of about its height.
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { commands, errorText } from "../bridge";
import { piecesOf, segmentText, type Segments } from "../state/segments";
import { isFileUrl, isMediaUrl, MediaItem, SaveAs } from "./MediaLink";
import { nextFrame } from "./nextFrame";
import { useTransientLabel } from "./useTransientLabel";

const remarkPlugins = [remarkGfm];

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
      <button type="button" className="code-copy" data-testid="code-copy" onClick={() => void copy()}>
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
  onOpenError: (e: string) => void;
}) {
  return (
    <a
      href={href}
      title={href}
      onClick={(ev) => {
        ev.preventDefault();
        commands.openUrl(href).catch((e: unknown) => onOpenError(`Could not open ${href}: ${errorText(e)}`));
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
  onOpenError: (e: string) => void;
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

function componentsFor(onOpenError: (e: string) => void): Components {
  return {
    pre: ({ node, children }) => <CodeBlock code={textOf(node)}>{children}</CodeBlock>,
    a: ({ href, children }) => (
      <Link href={href} onOpenError={onOpenError}>
        {children}
      </Link>
    ),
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

// The observer of the scrolling element that holds el (the page's viewport when none does).
function observerFor(el: Element): IntersectionObserver {
  const root = el.closest(".chat-log");
  const key = root ?? document.documentElement;
  let io = observers.get(key);
  if (!io) {
    io = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (e.isIntersecting) seenHandlers.get(e.target)?.();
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
// once it has come near and its turn in the queue has come. Both hold at once for a piece already formatted; where
// the page cannot tell what is near (no IntersectionObserver), every piece is near and none waits to be formatted.
function useNear(ref: React.RefObject<HTMLElement | null>, already: boolean): { near: boolean; formatted: boolean } {
  const observable = typeof IntersectionObserver !== "undefined";
  const [near, setNear] = useState(already || !observable);
  const [formatted, setFormatted] = useState(already);
  if (already && !formatted) setFormatted(true);
  if (already && !near) setNear(true);
  useEffect(() => {
    const el = ref.current;
    if (formatted || !el || !observable) return;
    const io = observerFor(el);
    const format = () => setFormatted(true);
    seenHandlers.set(el, () => {
      io.unobserve(el);
      setNear(true);
      waiting.add(format);
      formatNext();
    });
    io.observe(el);
    return () => {
      io.unobserve(el);
      seenHandlers.delete(el);
      waiting.delete(format);
    };
  }, [ref, formatted, observable]);
  return { near: near || already, formatted: formatted || already };
}

// The height a piece is given until it has come near: about its lines.
function estimatedHeight(text: string): number {
  let lines = 0;
  for (let at = 0; at < text.length;) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    lines += Math.max(1, Math.ceil((end - at) / 90));
    at = end + 1;
  }
  return lines * 21;
}

// A piece holds its text only once it has come near the visible part of the log; until then it is an empty block of
// its estimated height, so that the view lays out only what the reader has come near. (Content the view skips
// itself, with content-visibility, made every change of a piece cost a layout over all of a long answer's pieces:
// 70-350 ms at 10 MB.)
const Piece = memo(function Piece({
  text,
  plain,
  last,
  components,
}: {
  text: string;
  plain: boolean;
  last: boolean;
  components: Components;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // The piece still streaming is always shown formatted, and stays so once it is done.
  const { near, formatted } = useNear(ref, last);
  if (!near) return <div className="piece-away" ref={ref} style={{ height: estimatedHeight(text) }} />;
  if (formatted && !plain)
    return (
      <div className="md" ref={ref}>
        <Markdown remarkPlugins={remarkPlugins} components={components}>
          {text}
        </Markdown>
      </div>
    );
  return (
    <div className="md-plain" ref={ref}>
      {text}
    </div>
  );
});

// How much new text one frame shows: an answer that grows by more at once (one update of megabytes) is shown over the
// next frames, a part a frame, so that no frame takes long.
export const REVEAL_PER_FRAME = 512 * 1024;

export function AnswerText({ text, onOpenError }: { text: string; onOpenError: (e: string) => void }) {
  const [segments, setSegments] = useState<Segments>(() => segmentText(null, text));
  let current = segments;
  if (segments.text !== text) {
    current = segmentText(segments, text);
    setSegments(current);
  }
  const [components] = useState(() => componentsFor(onOpenError));
  const pieces = piecesOf(current);
  // The pieces shown so far; this render adds the next ones up to a frame's share of text (at least one).
  const [revealed, setRevealed] = useState(0);
  let count = Math.min(revealed, pieces.length);
  for (let budget = REVEAL_PER_FRAME; count < pieces.length; count++) {
    budget -= pieces[count].text.length;
    if (budget < 0 && count > revealed) break;
  }
  const all = count === pieces.length;
  if (all && revealed !== count) setRevealed(count);
  useEffect(() => {
    if (!all) return nextFrame(() => setRevealed(count), 100);
  }, [all, count]);
  return (
    <div className="answer-text">
      {pieces.slice(0, count).map((p, i) => (
        <Piece key={i} text={p.text} plain={p.plain} last={i === pieces.length - 1} components={components} />
      ))}
    </div>
  );
}
