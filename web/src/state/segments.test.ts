import { describe, expect, it } from "vitest";
import { segmentText, segmentsOf } from "./segments";

const para = (n: number) => "x".repeat(n) + "\n\n";

describe("cutting an answer into pieces", () => {
  it.each<[string, string, number, string[]]>([
    ["short text stays whole", "a\n\nb", 4, ["a\n\nb"]],
    ["cuts after a blank line once a piece is long enough", para(4) + para(4) + "tail", 6, [para(4), para(4), "tail"]],
    ["joins short blocks into one piece", para(1) + para(1) + para(1) + "z", 6, [para(1) + para(1), para(1) + "z"]],
    [
      "never cuts inside a fenced code block",
      "```\n" + "code\n\n\nmore\n" + "```\n\nafter",
      2,
      ["```\ncode\n\n\nmore\n```\n\n", "after"],
    ],
    ["a tilde fence is closed only by tildes", "~~~\na\n\n```\n\nb\n~~~\n\nc", 2, ["~~~\na\n\n```\n\nb\n~~~\n\n", "c"]],
    ["one long line is one piece", "y".repeat(50), 4, ["y".repeat(50)]],
  ])("%s", (_, text, size, pieces) => {
    expect(segmentsOf(segmentText(null, text, size))).toEqual(pieces);
  });

  it("cuts a growing text as it would cut the whole, reusing what it cut before", () => {
    const whole = "```js\nx\n\ny\n```\n\n" + para(5) + "a b\n\nc\n" + para(3) + "end";
    for (let step = 1; step < whole.length; step += 3) {
      let s = segmentText(null, "", 4);
      for (let at = step; ; at += step) {
        s = segmentText(s, whole.slice(0, Math.min(at, whole.length)), 4);
        if (at >= whole.length) break;
      }
      expect(segmentsOf(s)).toEqual(segmentsOf(segmentText(null, whole, 4)));
    }
  });

  it("starts again when the text is not a continuation", () => {
    const first = segmentText(null, para(5) + "a", 4);
    expect(segmentsOf(segmentText(first, "other", 4))).toEqual(["other"]);
  });
});
