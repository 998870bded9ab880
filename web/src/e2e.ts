// One console line per milestone that an end-to-end test waits for (the shell prints page console messages).
// Line breaks inside a text are written as "\n" so that every milestone stays on one line.
// The lines are printed only when the program runs for such a test: its shell then sets window.__TOVIK_E2E__ before
// the page's scripts run (VANTOR_TOVIK_E2E_LINES=1). A user's program prints none and works out none.
import { sliceParts } from "./state/partSlices";

export function e2eSwitchedOn(): boolean {
  return (globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ === true;
}

export function e2eLine(kind: string, text: string): void {
  if (!e2eSwitchedOn()) return;
  console.log("E2E " + kind + " " + text.replace(/\r?\n/g, "\\n"));
}

// "E2E focus <id>" once the element holds the keyboard (the element has the focus and the page has the window's),
// "E2E blur <id>" once it has lost it: a test types only when the element it types into holds the keyboard.
// When the page itself takes the window's keyboard back, the focused element gets its focus event again.
// An element that takes the focus while the window does not have the keyboard (the page giving it to the message
// box as a dialog closes) says so once the window has it again, whether or not the engine repeats its focus event.
const focusTracked = new Set<string>();
if (typeof window !== "undefined") {
  window.addEventListener("focus", () => {
    const id = document.activeElement?.id;
    if (id && focusTracked.has(id)) e2eLine("focus", id);
  });
}

export function e2eFocusLines(id: string): { onFocus: () => void; onBlur: () => void } {
  focusTracked.add(id);
  return {
    onFocus: () => {
      if (document.hasFocus()) e2eLine("focus", id);
    },
    onBlur: () => e2eLine("blur", id),
  };
}

// A text named without its content: its length in UTF-8 bytes and its 32-bit FNV-1a digest of those bytes, as
// "<bytes> fnv1a32 <8 hex digits>".
export function fingerprint(text: string): string {
  const d = digestFrom(initialDigest, text);
  return `${d.length} fnv1a32 ${(d.hash >>> 0).toString(16).padStart(8, "0")}`;
}

interface Digest {
  hash: number;
  length: number;
}
const initialDigest: Digest = { hash: 0x811c9dc5, length: 0 };

// The digest continued over the UTF-8 bytes of text (which never ends between the halves of a character).
function digestFrom(d: Digest, text: string): Digest {
  const bytes = new TextEncoder().encode(text);
  let h = d.hash;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return { hash: h, length: d.length + bytes.length };
}

// The answer benchmark's program prints the lines its driver waits for but works out no digest of an answer: its
// probe sets window.__TOVIK_E2E_DIGESTS__ = false before the page's scripts run. Only the tests read the digests,
// and taking one runs beside the first frames of the answer the benchmark measures, which a user's program never does.
function digestsOn(): boolean {
  return (globalThis as { __TOVIK_E2E_DIGESTS__?: unknown }).__TOVIK_E2E_DIGESTS__ !== false;
}

// The digest of a long text takes a while: it is taken in slices, one a task, so that the page goes on drawing and
// answering meanwhile; done gets the same text fingerprint() gives. The text may be given as the pieces it is made of,
// read a slice at a time without making the whole text. A short text is done at once. With the lines off, nothing
// is worked out and done is never called; with the digests off, done gets null at once.
export const FINGERPRINT_SLICE = 256 * 1024;
export function fingerprintLater(text: string | string[], done: (fp: string | null) => void): void {
  if (!e2eSwitchedOn()) return;
  if (!digestsOn()) return done(null);
  const pieces = typeof text === "string" ? [text] : text;
  let total = 0;
  for (const p of pieces) total += p.length;
  if (total <= FINGERPRINT_SLICE) return done(fingerprint(pieces.join("")));
  let d = initialDigest;
  let at = { part: 0, offset: 0 };
  // The first half of a character that the slice before ended with (a piece may end between a character's halves).
  let carried = "";
  const step = () => {
    const next = sliceParts(pieces, pieces.length, at, FINGERPRINT_SLICE - carried.length);
    at = next.at;
    let text = carried + next.slices.join("");
    const c = text.charCodeAt(text.length - 1);
    carried = at.part < pieces.length && c >= 0xd800 && c <= 0xdbff ? text.slice(-1) : "";
    if (carried) text = text.slice(0, -1);
    d = digestFrom(d, text);
    if (at.part < pieces.length || carried) setTimeout(step, 0);
    else done(`${d.length} fnv1a32 ${(d.hash >>> 0).toString(16).padStart(8, "0")}`);
  };
  step();
}

// "E2E at <id> <x> <y>" for each of the elements present, enabled and shown: the centre an end-to-end test's pointer
// clicks, in the window's coordinates. It never moves the page: an element out of view is said where it is, and the
// test scrolls to it as a user would.
// Every id asked for is kept, so that a screen shown again can say again where its elements are (e2eAtAgain).
const placed = new Set<string>();

export function e2eAt(ids: string[]): void {
  if (!e2eSwitchedOn()) return;
  for (const id of ids) {
    placed.add(id);
    const el = document.getElementById(id);
    if (!el || (el as HTMLButtonElement).disabled || el.closest("[hidden]")) continue;
    const r = el.getBoundingClientRect();
    e2eLine("at", `${id} ${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`);
  }
}

// "E2E at" lines again for every element asked for so far that is present, enabled and shown: after a screen that
// was hidden is shown, its elements have places again.
export function e2eAtAgain(): void {
  e2eAt(Array.from(placed));
}

// "E2E at" lines again for every element asked for whenever one of container's children changes size, comes or goes:
// a panel that grows once its answers come (late on a busy machine) moves everything below it, which says nothing of
// its own. The lines are said in the same frame as the layout that moved them. Returns what stops the following.
export function e2eFollowMoves(container: Element): () => void {
  if (!e2eSwitchedOn() || typeof ResizeObserver === "undefined" || typeof MutationObserver === "undefined")
    return () => {};
  const sizes = new ResizeObserver(() => e2eAtAgain());
  for (const child of Array.from(container.children)) sizes.observe(child);
  const children = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of Array.from(record.addedNodes)) if (node instanceof Element) sizes.observe(node);
      for (const node of Array.from(record.removedNodes)) if (node instanceof Element) sizes.unobserve(node);
    }
    e2eAtAgain();
  });
  children.observe(container, { childList: true });
  return () => {
    sizes.disconnect();
    children.disconnect();
  };
}

// "E2E <kind> <id> <left> <top> <right> <bottom> <fits|overflows> <viewport width>x<viewport height> <text>": the
// element's rectangle in the window's CSS pixels, whether its content fits its box (a cut line, a text wider or
// taller than the box, "overflows"), the window's size in the same pixels, and the element's text as shown. An
// end-to-end test checks with it that a sentence is shown whole and inside the window.
export function e2eBox(kind: string, id: string, el: Element): void {
  if (!e2eSwitchedOn()) return;
  const r = el.getBoundingClientRect();
  const fits = el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1;
  const box = [r.left, r.top, r.right, r.bottom].map((v) => Math.round(v)).join(" ");
  const text = (el.textContent ?? "").replace(/\s+/g, " ").trim();
  e2eLine(kind, `${id} ${box} ${fits ? "fits" : "overflows"} ${window.innerWidth}x${window.innerHeight} ${text}`);
}
