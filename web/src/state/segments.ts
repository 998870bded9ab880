// An answer's text cut into pieces that can be formatted one at a time. Cuts fall only after a blank line outside
// a fenced code block, so each piece is Markdown of its own; pieces are at least SEGMENT_SIZE characters long,
// except the last one, which holds what is still streaming. The text only ever grows while it streams, so a
// longer text that starts with the previous one is cut from where the previous cutting stopped.

export const SEGMENT_SIZE = 4096;

export interface Segments {
  text: string;
  closed: string[]; // the finished pieces, in order
  lastStart: number; // where the last piece begins
  blockStart: number; // where the Markdown block under way begins
  lineStart: number; // where the line not yet read begins
  blockHasContent: boolean;
  fence: { char: string; length: number } | null; // the open code fence
}

const empty: Segments = {
  text: "",
  closed: [],
  lastStart: 0,
  blockStart: 0,
  lineStart: 0,
  blockHasContent: false,
  fence: null,
};

const fenceLine = /^ {0,3}(`{3,}|~{3,})(.*)$/;

export function segmentText(prev: Segments | null, text: string, size = SEGMENT_SIZE): Segments {
  const from = prev && text.length >= prev.text.length && text.startsWith(prev.text) ? prev : empty;
  if (from.text === text) return from;
  let { lastStart, blockStart, blockHasContent, fence } = from;
  let closed = from.closed;
  let copied = false;
  let pos = from.lineStart;
  for (let nl = text.indexOf("\n", pos); nl >= 0; nl = text.indexOf("\n", pos)) {
    const line = text.slice(pos, nl);
    const m = fenceLine.exec(line);
    if (m) {
      const marker = m[1];
      if (!fence) {
        if (marker[0] !== "`" || !m[2].includes("`")) fence = { char: marker[0], length: marker.length };
      } else if (marker[0] === fence.char && marker.length >= fence.length && m[2].trim() === "") fence = null;
      blockHasContent = true;
    } else if (line.trim() === "") {
      if (!fence && blockHasContent) {
        // The block ends with this blank line.
        blockStart = nl + 1;
        blockHasContent = false;
        if (blockStart - lastStart >= size) {
          if (!copied) {
            closed = closed.slice();
            copied = true;
          }
          closed.push(text.slice(lastStart, blockStart));
          lastStart = blockStart;
        }
      }
    } else blockHasContent = true;
    pos = nl + 1;
  }
  return { text, closed, lastStart, blockStart, lineStart: pos, blockHasContent, fence };
}

// Every piece, the one still streaming last.
export function segmentsOf(s: Segments): string[] {
  return [...s.closed, s.text.slice(s.lastStart)];
}
