// The search over a session's log: every match, case aside, in the order shown; a streaming answer searched again
// only where it grew finds exactly what a search of its whole text finds.
import { describe, expect, it } from "vitest";
import type { Turn } from "./chat";
import { findIn, hitAt, PROMPT_ITEM, type FindCache } from "./find";
import { endedTurn } from "../test/turns";

function turn(id: string, items: Turn["items"]): Turn {
  return endedTurn({ id, prompt: "?", items });
}

const text = (t: string) => ({ kind: "text" as const, text: t });
const hits = (turns: Turn[], query: string, cache?: FindCache) => {
  const r = findIn(turns, query, cache);
  return Array.from({ length: r.total }, (_, n) => hitAt(r, n));
};

describe("the search of a session's answers", () => {
  it("finds every match, case aside, in the order shown, and no query's characters act as a pattern", () => {
    const turns = [
      turn("a", [text("Tovik and tovik"), { kind: "thought", text: "tovik" }, text("TOVIK (a.b)")]),
      turn("b", [{ kind: "tool", call: { id: "t", title: "tovik", status: "completed" } }, text("a.b axb tovik")]),
    ];
    const at = (turn: string, item: number, start: number, nth: number) => ({
      turn,
      item,
      piece: 0,
      start,
      end: start + 5,
      nth,
    });
    // The thought and the tool call's title are shown, so searched too; the prompt "?" holds no match.
    expect(hits(turns, "tovik")).toEqual([
      at("a", 0, 0, 0),
      at("a", 0, 10, 1),
      at("a", 1, 0, 0),
      at("a", 2, 0, 0),
      at("b", 0, 0, 0),
      at("b", 1, 8, 0),
    ]);
    expect(hits(turns, "(a.b)")).toEqual([{ turn: "a", item: 2, piece: 0, start: 6, end: 11, nth: 0 }]);
    expect(hits(turns, "a.b").map((h) => h?.start)).toEqual([7, 0]);
    expect(hits(turns, "?").map((h) => h?.item)).toEqual([PROMPT_ITEM, PROMPT_ITEM]);
    expect(hits(turns, "")).toEqual([]);
    expect(findIn(turns, "tovik").total).toBe(6);
    expect(hitAt(findIn(turns, "tovik"), 6)).toBeNull();
  });

  it.each<[string, string[], string]>([
    ["a match across the old end", ["The port of Zan", "zibar and Zanzibar."], "zanzibar"],
    ["a match that ends the old text", ["aaa zanzibar", " zanzibar"], "zanzibar"],
    ["repeated letters", ["aaa", "a", "aa", "a"], "aa"],
    ["a text that starts again", ["zanzibar one", "other zanzibar"], "zanzibar"],
    ["no match until the end", ["x".repeat(1000), "y".repeat(1000), "needle"], "needle"],
  ])("a streaming answer searched where it grew: %s", (_, steps, query) => {
    const cache: FindCache = new Map();
    let shown = "";
    for (const step of steps) {
      // A step either adds to the text or (the last case's second step) replaces it.
      shown = step.startsWith("other") ? step : shown + step;
      const turns = [turn("a", [text(shown)])];
      expect(hits(turns, query, cache)).toEqual(hits(turns, query));
    }
  });
});
