// An answer's text cut into pieces that can be formatted and shown one at a time. Cuts fall at the start of a line
// that follows a blank line outside a fenced code block and is not indented (an indented line goes on the list item
// or code before it), so each piece is Markdown of its own; pieces are at least SEGMENT_SIZE characters long,
// except the last one, which holds what is still streaming. A block longer than PIECE_MAX (one enormous paragraph,
// code block or line) is cut too, at line ends or, within a longer line, every PIECE_MAX characters: the pieces that
// hold such a block are plain text, since none of them is Markdown of its own. The text only ever grows while it
// streams, so a longer text that starts with the previous one is cut from where the previous cutting stopped, and
// cut exactly as the whole text would be. The cutting keeps only the text it has not finished with (the last piece
// and the line not yet read): a text that grows is given to it by its new part alone, so that taking on more text
// never makes the whole text again (a pass over all of it, and its memory anew, each time it grows).
//
// The same pass notes what one piece may use from another: link reference definitions ("[label]: address"),
// footnote definitions ("[^label]: text", with their indented lines) and the order in which footnotes are first
// referred to, which numbers them.

export const SEGMENT_SIZE = 4096;
export const PIECE_MAX = 16 * 1024;

export interface Piece {
  text: string;
  plain: boolean; // holds part of a block too long to format
}

// What pieces may use from one another, noted as the text is cut. It only grows with the text, so one object serves
// every state of a growing text (a text that starts again gets a new one); version changes whenever it does.
export interface Definitions {
  links: Map<string, string>; // label (normalized) -> the definition's line, as written; the first one counts
  notes: Map<string, { start: number; end: number }>; // label (normalized) -> where its text lies in the answer
  // label (normalized) -> its number: the footnotes that are defined, in the order first referred to (a reference
  // to a label never defined is shown as written, and takes no number)
  order: Map<string, number>;
  referred: string[]; // every label referred to, in the order first referred to
  version: number;
}

export interface Segments {
  length: number; // how much of the text has been cut
  base: number; // where tail begins in the text
  tail: string; // the text from base on: what the cutting has not finished with
  closed: Piece[]; // the finished pieces, in order
  lastStart: number; // where the last piece begins
  lastPlain: boolean; // the last piece holds part of a block too long to format
  lineStart: number; // where the line not yet read begins
  blockHasContent: boolean;
  afterBlank: boolean; // a blank line ended the block before: the next line not indented may start a piece
  longBlock: boolean; // the block under way was cut
  fence: { char: string; length: number } | null; // the open code fence
  note: { label: string; afterBlank: boolean } | null; // the footnote definition whose lines may go on
  defs: Definitions;
}

// The labels referred to, as a set, kept beside each list.
const referredSets = new WeakMap<string[], Set<string>>();
function referredSet(defs: Definitions): Set<string> {
  let set = referredSets.get(defs.referred);
  if (!set) referredSets.set(defs.referred, (set = new Set(defs.referred)));
  return set;
}
function referredTo(defs: Definitions, label: string): boolean {
  return referredSet(defs).has(label);
}

// Numbers the defined footnotes again, in the order first referred to.
function renumber(defs: Definitions) {
  defs.order.clear();
  for (const label of defs.referred) if (defs.notes.has(label)) defs.order.set(label, defs.order.size + 1);
}

function emptySegments(): Segments {
  return {
    length: 0,
    base: 0,
    tail: "",
    closed: [],
    lastStart: 0,
    lastPlain: false,
    lineStart: 0,
    blockHasContent: false,
    afterBlank: false,
    longBlock: false,
    fence: null,
    note: null,
    defs: { links: new Map(), notes: new Map(), order: new Map(), referred: [], version: 0 },
  };
}

const fenceLine = /^(`{3,}|~{3,})(.*)$/;
const linkDefinition = /^ {0,3}\[((?:[^\]\\]|\\.){1,999})\]:[ \t]*\S/;
const noteDefinition = /^ {0,3}\[\^([^\]\s]+)\]:[ \t]?/;
const noteReference = /\[\^([^\]\s]+)\]/y;

// A label as Markdown matches it: case and runs of white space do not count.
export function normalizeLabel(label: string): string {
  return label.trim().replace(/\s+/g, " ").toLowerCase();
}

// The text as a string of its own, not a slice that keeps a longer string it was cut from.
function own(text: string): string {
  return [text, " "].join("").slice(0, -1);
}

// Whether the line from..to holds only white space; most lines answer at their first character.
function blankLine(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c !== 32 && c !== 9 && c !== 13 && c !== 12 && c !== 11) return false;
  }
  return true;
}

// Where the line's text begins past its indentation (spaces and tabs).
function indentEnd(text: string, from: number, to: number): number {
  let i = from;
  while (i < to && (text.charCodeAt(i) === 32 || text.charCodeAt(i) === 9)) i++;
  return i;
}

// Whether the line is indented as a block's continuation is (four spaces or a tab before its text).
function deeplyIndented(text: string, from: number, first: number): boolean {
  return first - from >= 4 || text.slice(from, first).includes("\t");
}

// The code spans of the line from..to, as [start, end) pairs one after the other: a run of backticks opens one that a
// run of the same length closes further on the line.
function codeSpans(text: string, from: number, to: number): number[] {
  const spans: number[] = [];
  for (let i = text.indexOf("`", from); i >= 0 && i < to;) {
    let run = i;
    while (run < to && text.charCodeAt(run) === 96) run++;
    const length = run - i;
    let close = -1;
    for (let j = text.indexOf("`", run); j >= 0 && j < to;) {
      let end = j;
      while (end < to && text.charCodeAt(end) === 96) end++;
      if (end - j === length) {
        close = end;
        break;
      }
      j = text.indexOf("`", end);
    }
    if (close < 0) {
      i = text.indexOf("`", run);
      continue;
    }
    spans.push(i, close);
    i = text.indexOf("`", close);
  }
  return spans;
}

function inSpans(spans: number[], at: number): boolean {
  for (let k = 0; k < spans.length; k += 2) if (at >= spans[k] && at < spans[k + 1]) return true;
  return false;
}

// The segments of a text: of prev's text and then text's rest when text goes on from it, else of text alone.
export function segmentText(prev: Segments | null, text: string, size = SEGMENT_SIZE, max = PIECE_MAX): Segments {
  const from = prev && text.length >= prev.length && text.startsWith(prev.tail, prev.base) ? prev : null;
  return segmentMore(from, from ? text.slice(from.length) : text, size, max);
}

// The segments of prev's text (none: of an empty one) followed by more. Positions kept in the result (lastStart,
// lineStart, the footnotes' places) are in the whole text; the work below is done in the text from prev's base on.
export function segmentMore(prev: Segments | null, more: string, size = SEGMENT_SIZE, max = PIECE_MAX): Segments {
  if (prev && more === "") return prev;
  const from = prev ?? emptySegments();
  const base = from.base;
  const text = from.tail + more;
  // A piece's text is a slice of more where it lies in more (a slice keeps the string it was cut from, and more is
  // usually itself a slice of what the text arrived in), else a string of its own: a slice of this pass's text would
  // keep all of it, once for each pass.
  const tailLength = from.tail.length;
  const sliced = (start: number, end: number) =>
    start >= tailLength ? more.slice(start - tailLength, end - tailLength) : own(text.slice(start, end));
  let { blockHasContent, afterBlank, longBlock, fence, note, lastPlain } = from;
  let lastStart = from.lastStart - base;
  const defs = from.defs;
  let closed = from.closed;
  let copied = false;
  const close = (at: number, plain: boolean) => {
    if (!copied) {
      closed = closed.slice();
      copied = true;
    }
    closed.push({ text: sliced(lastStart, at), plain });
    lastStart = at;
  };
  // Cuts the block under way until what is left of the last piece before end is at most max long: first at the
  // start of the line the piece would pass max in (when the piece holds more than that line), then within the line.
  const cutLong = (lineFrom: number, end: number) => {
    if (end - lastStart <= max) return;
    if (lineFrom > lastStart) {
      close(lineFrom, lastPlain || blockHasContent);
      lastPlain = false;
    }
    while (end - lastStart > max) {
      let at = lastStart + max;
      const c = text.charCodeAt(at - 1);
      if (c >= 0xd800 && c <= 0xdbff) at--; // never between the halves of a character
      close(at, true);
      lastPlain = true;
    }
    longBlock = true;
    lastPlain = true;
  };
  // A line after a blank one starts a piece when the piece before is long enough and the line is not indented;
  // known once the line has a character that is not white space.
  const lineAfterBlank = (lineFrom: number, first: number) => {
    afterBlank = false;
    if (first === lineFrom && lineFrom - lastStart >= size) {
      close(lineFrom, lastPlain);
      lastPlain = false;
    }
  };
  let pos = from.lineStart - base;
  let nextRef = text.indexOf("[^", pos);
  for (let nl = text.indexOf("\n", pos); nl >= 0; nl = text.indexOf("\n", pos)) {
    const first = indentEnd(text, pos, nl);
    const blank = first === nl || blankLine(text, first, nl);
    if (!blank && afterBlank) lineAfterBlank(pos, first);
    cutLong(pos, nl + 1);
    // Footnote references, in order, outside code blocks and code spans.
    let spans: number[] | null = null;
    for (; nextRef >= 0 && nextRef < nl; nextRef = text.indexOf("[^", nextRef + 2)) {
      if (fence) continue;
      spans ??= codeSpans(text, pos, nl);
      if (inSpans(spans, nextRef)) continue;
      noteReference.lastIndex = nextRef;
      const m = noteReference.exec(text);
      if (!m || text.charCodeAt(nextRef + m[0].length) === 58 /* : a definition */) continue;
      const label = m[1].toLowerCase(); // no white space in a footnote's label
      if (!referredTo(defs, label)) {
        defs.referred.push(label);
        referredSet(defs).add(label);
        if (defs.notes.has(label)) {
          defs.order.set(label, defs.order.size + 1);
          defs.version++;
        }
      }
    }
    // The footnote definition under way takes indented lines, and any line before a blank one.
    if (note) {
      if (blank) note.afterBlank = true;
      else if (!note.afterBlank || deeplyIndented(text, pos, first) || fence) {
        note.afterBlank = false;
        const at = defs.notes.get(note.label);
        if (at && at.end < base + nl) {
          at.end = base + nl;
          defs.version++;
        }
      } else note = null;
    }
    const c = text.charCodeAt(first);
    if (!blank && (c === 96 || c === 126)) {
      const m = fenceLine.exec(text.slice(first, nl));
      if (m) {
        const marker = m[1];
        if (!fence) {
          if (marker[0] !== "`" || !m[2].includes("`")) fence = { char: marker[0], length: marker.length };
        } else if (marker[0] === fence.char && marker.length >= fence.length && m[2].trim() === "") fence = null;
      }
      blockHasContent = true;
    } else if (blank) {
      if (!fence && blockHasContent) {
        // The block ends with this blank line.
        blockHasContent = false;
        longBlock = false;
        afterBlank = true;
      }
    } else {
      blockHasContent = true;
      if (!fence && c === 91 /* [ */ && first - pos <= 3) {
        const line = text.slice(pos, nl);
        const n = noteDefinition.exec(line);
        if (n) {
          const label = n[1].toLowerCase();
          note = { label, afterBlank: false };
          if (!defs.notes.has(label)) {
            defs.notes.set(label, { start: base + pos + n[0].length, end: base + nl });
            // A note defined after it was referred to takes its number among the others.
            if (referredTo(defs, label)) renumber(defs);
            defs.version++;
          }
        } else {
          const l = linkDefinition.exec(line);
          const label = l && normalizeLabel(l[1]);
          if (label && !defs.links.has(label)) {
            defs.links.set(label, line.trim());
            defs.version++;
          }
        }
      }
    }
    pos = nl + 1;
  }
  // The line still streaming is cut the same way.
  if (afterBlank && !blankLine(text, pos, text.length)) lineAfterBlank(pos, indentEnd(text, pos, text.length));
  cutLong(pos, text.length);
  const keep = Math.min(lastStart, pos);
  return {
    length: base + text.length,
    base: base + keep,
    tail: sliced(keep, text.length),
    closed,
    lastStart: base + lastStart,
    lastPlain,
    lineStart: base + pos,
    blockHasContent,
    afterBlank,
    longBlock,
    fence,
    note: note && { ...note },
    defs,
  };
}

// Every piece, the one still streaming last.
export function piecesOf(s: Segments): Piece[] {
  return [...s.closed, { text: s.tail.slice(s.lastStart - s.base), plain: s.lastPlain }];
}

// The pieces' texts.
export function segmentsOf(s: Segments): string[] {
  return piecesOf(s).map((p) => p.text);
}

// A footnote's text as its definition gives it: the label's line and the lines that go on it, indentation taken off.
// text: the whole text s was cut from (or more of it).
export function noteText(s: Segments, label: string, text: string): string | null {
  const at = s.defs.notes.get(label);
  if (!at) return null;
  return text.slice(at.start, at.end).replace(/\n(?: {1,4}|\t)/g, "\n");
}

const bracketed = /\[(\^?)([^[\]\n]{1,999})\]/g;

// The definitions the piece's text refers to that the answer has, as Markdown lines to follow it, and the labels of
// the footnotes it refers to.
export function definitionsFor(text: string, defs: Definitions): { lines: string; notes: string[] } {
  const lines: string[] = [];
  const notes: string[] = [];
  const seen = new Set<string>();
  for (const m of text.matchAll(bracketed)) {
    const label = normalizeLabel(m[2]);
    const key = m[1] + label;
    if (seen.has(key)) continue;
    seen.add(key);
    if (m[1]) {
      if (defs.notes.has(label)) {
        notes.push(label);
        lines.push(`[^${m[2]}]: .`);
      }
    } else {
      const line = defs.links.get(label);
      if (line !== undefined) lines.push(line);
    }
  }
  return { lines: lines.join("\n"), notes };
}

// A piece's text with the definition lines it uses after it (see definitionsFor), as its Markdown is formatted.
export function withDefinitions(text: string, lines: string | undefined): string {
  return lines ? text + "\n\n" + lines + "\n" : text;
}
