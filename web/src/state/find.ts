// The page's own search of a session's log. It reads the text as the reader sees it: the user's messages, the tool
// calls' titles, the agent's thoughts and its answers as formatted (their words without the Markdown; a link's
// address only where it is shown). An answer is searched piece by piece as the log cuts it (state/segments.ts), each
// piece's shown text made once (markdown/shownText.ts), so that the pieces of a long answer that hold no text in the
// view yet are searched too, and a keystroke costs a look through text already made. Case does not count.
import { shownTextOf } from "../markdown/shownText";
import { piecesOf, segmentText, type Piece, type Segments } from "./segments";
import type { Turn } from "./chat";

// Which of a turn's parts a hit lies in: the user's message.
export const PROMPT_ITEM = -1;

// A hit: the turn's part (PROMPT_ITEM, else the item), the piece of an answer (0 for other parts), where the match
// lies in that piece's shown text, and which match of the query it is there (from 0).
export interface FindHit {
  turn: string;
  item: number;
  piece: number;
  start: number;
  end: number;
  nth: number;
}

// The hits of one piece: start and end of each, one after the other.
interface PieceHits {
  turn: string;
  item: number;
  piece: number;
  bounds: number[];
}

export interface FindResult {
  query: string;
  parts: PieceHits[];
  total: number;
}

export const noResult: FindResult = { query: "", parts: [], total: 0 };

// A query's blanks match any run of blanks or a line break, as the text shows them: a line break inside a paragraph
// and blanks the page draws as one.
export function findPattern(query: string): RegExp {
  const words = query.split(/(\s+)/).map((w) => (/^\s+$/.test(w) ? "\\s+" : w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  return new RegExp(words.join(""), "giu");
}

// How each answer was cut, by turn and item: an answer that grew is cut on from where it was.
export type FindCache = Map<string, Segments>;

// What the last search found in each closed piece: a piece is searched again only for another query, or when the
// footnote numbers it shows changed.
const boundsOf = new WeakMap<Piece, { query: string; shown: string; bounds: number[] }>();

function boundsIn(text: string, query: string): number[] {
  const bounds: number[] = [];
  const re = findPattern(query);
  for (let m = re.exec(text); m; m = re.exec(text)) {
    bounds.push(m.index, m.index + m[0].length);
    if (m[0].length === 0) re.lastIndex++;
  }
  return bounds;
}

// The shown text of each piece of an answer, as the log cuts it.
export function answerPiecesShown(segments: Segments): { piece: Piece; shown: string }[] {
  const pieces = piecesOf(segments);
  return pieces.map((piece, i) => ({ piece, shown: shownTextOf(piece, segments.defs, i < pieces.length - 1) }));
}

// Every match of the query in the turns, in the order they are shown. The cache is updated.
export function findIn(turns: Turn[], query: string, cache: FindCache = new Map()): FindResult {
  if (query === "") return noResult;
  const parts: PieceHits[] = [];
  let total = 0;
  const seen = new Set<string>();
  const add = (turn: string, item: number, piece: number, bounds: number[]) => {
    if (bounds.length === 0) return;
    parts.push({ turn, item, piece, bounds });
    total += bounds.length / 2;
  };
  for (const t of turns) {
    if (t.prompt !== null) add(t.id, PROMPT_ITEM, 0, boundsIn(t.prompt, query));
    t.items.forEach((item, i) => {
      if (item.kind === "thought") add(t.id, i, 0, boundsIn(item.text, query));
      else if (item.kind === "tool") add(t.id, i, 0, boundsIn(toolTitle(item.call.title), query));
      if (item.kind !== "text") return;
      const key = t.id + "\n" + i;
      seen.add(key);
      const segments = segmentText(cache.get(key) ?? null, item.text);
      cache.set(key, segments);
      const pieces = piecesOf(segments);
      pieces.forEach((piece, p) => {
        const closed = p < pieces.length - 1;
        const shown = shownTextOf(piece, segments.defs, closed);
        const known = closed ? boundsOf.get(piece) : undefined;
        if (known && known.query === query && known.shown === shown) return add(t.id, i, p, known.bounds);
        const bounds = boundsIn(shown, query);
        if (closed) boundsOf.set(piece, { query, shown, bounds });
        add(t.id, i, p, bounds);
      });
    });
  }
  for (const key of cache.keys()) if (!seen.has(key)) cache.delete(key);
  return { query, parts, total };
}

// A tool call's title as the log shows it.
export function toolTitle(title: string | null | undefined): string {
  return title ?? "Tool";
}

// The n-th hit (from 0), or null when there is none such.
export function hitAt(result: FindResult, n: number): FindHit | null {
  if (n < 0) return null;
  for (const p of result.parts) {
    const count = p.bounds.length / 2;
    if (n < count)
      return { turn: p.turn, item: p.item, piece: p.piece, start: p.bounds[2 * n], end: p.bounds[2 * n + 1], nth: n };
    n -= count;
  }
  return null;
}
