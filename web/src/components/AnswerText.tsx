// An agent's answer as Markdown (CommonMark with tables, task lists and fenced code). Raw HTML from the agent is
// never rendered; links open in the user's browser through the opener, code blocks have a copy button.
//
// A long answer is cut into pieces (state/segments.ts) that render on their own, so that text streaming into the
// last piece formats only that piece. Formatting costs far more than showing text, so a piece is formatted only
// once it comes into view (the last piece always); until then, and for a piece too long to format, it shows as
// plain text.
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { commands, errorText } from "../bridge";
import { segmentText, segmentsOf, type Segments } from "../state/segments";
import { isFileUrl, isMediaUrl, MediaItem, SaveAs } from "./MediaLink";

// Longer pieces (one enormous paragraph or code block) stay plain text.
export const MAX_FORMATTED = 64 * 1024;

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
  const [copied, setCopied] = useState<"copied" | "failed" | null>(null);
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

// Tells whether the element has come near the visible part of the log; once it has, it stays seen.
function useSeen(ref: React.RefObject<HTMLElement | null>, already: boolean): boolean {
  const [seen, setSeen] = useState(already);
  if (already && !seen) setSeen(true);
  useEffect(() => {
    const el = ref.current;
    if (seen || !el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setSeen(true);
      },
      { rootMargin: "400px 0px" },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [ref, seen]);
  return seen || already;
}

const Piece = memo(function Piece({ text, last, components }: { text: string; last: boolean; components: Components }) {
  const ref = useRef<HTMLDivElement>(null);
  const small = text.length <= MAX_FORMATTED;
  // The piece still streaming is always formatted, and stays so once it is done.
  const seen = useSeen(ref, last);
  if (small && seen)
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

export function AnswerText({ text, onOpenError }: { text: string; onOpenError: (e: string) => void }) {
  const [segments, setSegments] = useState<Segments>(() => segmentText(null, text));
  let current = segments;
  if (segments.text !== text) {
    current = segmentText(segments, text);
    setSegments(current);
  }
  const [components] = useState(() => componentsFor(onOpenError));
  const pieces = segmentsOf(current);
  return (
    <div className="answer-text">
      {pieces.map((p, i) => (
        <Piece key={i} text={p} last={i === pieces.length - 1} components={components} />
      ))}
    </div>
  );
}
