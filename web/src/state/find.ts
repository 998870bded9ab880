// The page's own search of a session's answers. It reads the answers' text as the store holds it, so that a long
// answer's pieces that hold no text in the view yet are searched too. Case does not count.
import type { Turn } from "./chat";

// A hit: the answer's text part (a turn's item) and where in its text the match lies.
export interface FindHit {
  turn: string;
  item: number;
  start: number;
  end: number;
}

// The hits of one text part: start and end of each, one after the other.
interface PartHits {
  turn: string;
  item: number;
  bounds: number[];
}

export interface FindResult {
  query: string;
  parts: PartHits[];
  total: number;
}

export const noResult: FindResult = { query: "", parts: [], total: 0 };

function pattern(query: string): RegExp {
  return new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
}

// What the last search found in each text part, by turn and part: a part whose text did not change is not searched
// again, and a part whose text grew (an answer streaming in) is searched only where a new match can lie.
export type FindCache = Map<string, { query: string; text: string; bounds: number[] }>;

function boundsIn(text: string, query: string, known: { query: string; text: string; bounds: number[] } | undefined) {
  if (known && known.query === query && known.text === text) return known.bounds;
  let bounds: number[] = [];
  let from = 0;
  if (known && known.query === query && text.length > known.text.length && text.startsWith(known.text)) {
    // Every match that ends in the old text was found; a new one ends past it, so it begins after the last match
    // and no further back than a match's length (case aside, as long as the query) from the old end.
    bounds = known.bounds.slice();
    from = Math.max(bounds.length > 0 ? bounds[bounds.length - 1] : 0, known.text.length - 2 * query.length);
  }
  const re = pattern(query);
  re.lastIndex = from;
  for (let m = re.exec(text); m; m = re.exec(text)) bounds.push(m.index, m.index + m[0].length);
  return bounds;
}

// Every match of the query in the answers of the turns, in the order they are shown. The cache is updated.
export function findIn(turns: Turn[], query: string, cache: FindCache = new Map()): FindResult {
  if (query === "") return noResult;
  const parts: PartHits[] = [];
  let total = 0;
  const seen = new Set<string>();
  for (const t of turns)
    t.items.forEach((item, i) => {
      if (item.kind !== "text") return;
      const key = t.id + "\n" + i;
      seen.add(key);
      const bounds = boundsIn(item.text, query, cache.get(key));
      cache.set(key, { query, text: item.text, bounds });
      if (bounds.length === 0) return;
      parts.push({ turn: t.id, item: i, bounds });
      total += bounds.length / 2;
    });
  for (const key of cache.keys()) if (!seen.has(key)) cache.delete(key);
  return { query, parts, total };
}

// The n-th hit (from 0), or null when there is none such.
export function hitAt(result: FindResult, n: number): FindHit | null {
  if (n < 0) return null;
  for (const p of result.parts) {
    const count = p.bounds.length / 2;
    if (n < count) return { turn: p.turn, item: p.item, start: p.bounds[2 * n], end: p.bounds[2 * n + 1] };
    n -= count;
  }
  return null;
}
