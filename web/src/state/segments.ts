// An answer's text cut into pieces that can be formatted and shown one at a time. Cuts fall after a blank line
// outside a fenced code block, so each piece is Markdown of its own; pieces are at least SEGMENT_SIZE characters
// long, except the last one, which holds what is still streaming. A block longer than PIECE_MAX (one enormous
// paragraph, code block or line) is cut too, at line ends or, within a longer line, every PIECE_MAX characters: the
// pieces that hold such a block are plain text, since none of them is Markdown of its own. The text only ever grows
// while it streams, so a longer text that starts with the previous one is cut from where the previous cutting
// stopped, and cut exactly as the whole text would be.

export const SEGMENT_SIZE = 4096;
export const PIECE_MAX = 16 * 1024;

export interface Piece {
  text: string;
  plain: boolean; // holds part of a block too long to format
}

export interface Segments {
  text: string;
  closed: Piece[]; // the finished pieces, in order
  lastStart: number; // where the last piece begins
  lastPlain: boolean; // the last piece holds part of a block too long to format
  blockStart: number; // where the Markdown block under way begins
  lineStart: number; // where the line not yet read begins
  blockHasContent: boolean;
  longBlock: boolean; // the block under way was cut
  fence: { char: string; length: number } | null; // the open code fence
}

const empty: Segments = {
  text: "",
  closed: [],
  lastStart: 0,
  lastPlain: false,
  blockStart: 0,
  lineStart: 0,
  blockHasContent: false,
  longBlock: false,
  fence: null,
};

const fenceLine = /^ {0,3}(`{3,}|~{3,})(.*)$/;

// Whether the line from..to holds only white space; most lines answer at their first character.
function blankLine(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c !== 32 && c !== 9 && c !== 13 && c !== 12 && c !== 11) return false;
  }
  return true;
}

// Whether the line may open or close a fence: up to three spaces, then ` or ~.
function mayBeFence(text: string, from: number, to: number): boolean {
  let i = from;
  while (i < to && i - from < 3 && text.charCodeAt(i) === 32) i++;
  const c = text.charCodeAt(i);
  return i < to && (c === 96 || c === 126);
}

export function segmentText(prev: Segments | null, text: string, size = SEGMENT_SIZE, max = PIECE_MAX): Segments {
  const from = prev && text.length >= prev.text.length && text.startsWith(prev.text) ? prev : empty;
  if (from.text === text) return from;
  let { lastStart, lastPlain, blockStart, blockHasContent, longBlock, fence } = from;
  let closed = from.closed;
  let copied = false;
  const close = (at: number, plain: boolean) => {
    if (!copied) {
      closed = closed.slice();
      copied = true;
    }
    closed.push({ text: text.slice(lastStart, at), plain });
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
  let pos = from.lineStart;
  for (let nl = text.indexOf("\n", pos); nl >= 0; nl = text.indexOf("\n", pos)) {
    cutLong(pos, nl + 1);
    if (mayBeFence(text, pos, nl)) {
      const m = fenceLine.exec(text.slice(pos, nl));
      if (m) {
        const marker = m[1];
        if (!fence) {
          if (marker[0] !== "`" || !m[2].includes("`")) fence = { char: marker[0], length: marker.length };
        } else if (marker[0] === fence.char && marker.length >= fence.length && m[2].trim() === "") fence = null;
      }
      blockHasContent = true;
    } else if (blankLine(text, pos, nl)) {
      if (!fence && blockHasContent) {
        // The block ends with this blank line.
        blockStart = nl + 1;
        blockHasContent = false;
        longBlock = false;
        if (blockStart - lastStart >= size) {
          close(blockStart, lastPlain);
          lastPlain = false;
        }
      }
    } else blockHasContent = true;
    pos = nl + 1;
  }
  // The line still streaming is cut the same way once it is long.
  cutLong(pos, text.length);
  return { text, closed, lastStart, lastPlain, blockStart, lineStart: pos, blockHasContent, longBlock, fence };
}

// Every piece, the one still streaming last.
export function piecesOf(s: Segments): Piece[] {
  return [...s.closed, { text: s.text.slice(s.lastStart), plain: s.lastPlain }];
}

// The pieces' texts.
export function segmentsOf(s: Segments): string[] {
  return piecesOf(s).map((p) => p.text);
}
