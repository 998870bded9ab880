// The page's own search of a session's answers. It reads the answers' text as the store holds it, so that a long
// answer's pieces that hold no text in the view yet are searched too. Case does not count.
import type { Turn, TurnItem } from "./chat";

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

// The bounds of every match of the query in a text part, kept per part object: a part that did not change since the
// last search (the store replaces a part only when its text grows) is not searched again.
const searched = new WeakMap<TurnItem, { query: string; bounds: number[] }>();

function boundsIn(item: TurnItem & { kind: "text" }, query: string): number[] {
  const known = searched.get(item);
  if (known && known.query === query) return known.bounds;
  const bounds: number[] = [];
  const re = pattern(query);
  for (let m = re.exec(item.text); m; m = re.exec(item.text)) bounds.push(m.index, m.index + m[0].length);
  searched.set(item, { query, bounds });
  return bounds;
}

// Every match of the query in the answers of the turns, in the order they are shown.
export function findIn(turns: Turn[], query: string): FindResult {
  if (query === "") return noResult;
  const parts: PartHits[] = [];
  let total = 0;
  for (const t of turns)
    t.items.forEach((item, i) => {
      if (item.kind !== "text") return;
      const bounds = boundsIn(item, query);
      if (bounds.length === 0) return;
      parts.push({ turn: t.id, item: i, bounds });
      total += bounds.length / 2;
    });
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
