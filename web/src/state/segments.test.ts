import { describe, expect, it } from "vitest";
import { definitionsFor, noteText, PIECE_MAX, piecesOf, segmentMore, segmentText, segmentsOf } from "./segments";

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

  it("takes a growing text by its new parts alone, keeping only the last piece and the line under way", () => {
    // Prose, a fenced block with blank lines, footnotes and a line longer than a piece: 300 KiB in 64-character parts.
    let whole = "";
    for (let i = 0; whole.length < 300 * 1024; i++)
      whole +=
        i % 50 === 7
          ? "```\ncode\n\n\n    more\n```\n\n"
          : i % 90 === 3
            ? "z".repeat(40_000) + "\n\n"
            : `Paragraph ${i} refers to [^n${i % 5}].\n[^n${i % 5}]: Note ${i}\n    goes on.\n\n`;
    let s = segmentMore(null, "");
    let longestTail = 0;
    for (let at = 0; at < whole.length; at += 64) {
      s = segmentMore(s, whole.slice(at, at + 64));
      longestTail = Math.max(longestTail, s.tail.length);
    }
    const once = segmentText(null, whole);
    expect(piecesOf(s)).toEqual(piecesOf(once));
    expect(segmentsOf(s).join("")).toBe(whole);
    expect([...s.defs.notes]).toEqual([...once.defs.notes]);
    expect([...s.defs.order]).toEqual([...once.defs.order]);
    expect(noteText(s, "n3", whole)).toBe(noteText(once, "n3", whole));
    // The longest line is 40,000 characters; a piece is at most PIECE_MAX.
    expect(longestTail).toBeLessThanOrEqual(40_002 + 64);
    expect(s.tail.length).toBeLessThanOrEqual(PIECE_MAX);
  });

  it.each<[string, string, number, number, [string, boolean][]]>([
    [
      "a block longer than the limit is cut at line ends, and its pieces are plain",
      "intro\n\n" + "line one\nline two\nline three\n" + "\n" + "after\n\nend",
      6,
      12,
      [
        ["intro\n\n", false],
        ["line one\n", true],
        ["line two\n", true],
        ["line three\n\n", true],
        ["after\n\n", false],
        ["end", false],
      ],
    ],
    [
      "one long line is cut every limit characters, never between the halves of a character",
      "abcd\ud83d\ude00efghij",
      100,
      5,
      [
        ["abcd", true],
        ["\ud83d\ude00efg", true],
        ["hij", true],
      ],
    ],
    [
      "a long code block is plain in every piece that holds part of it",
      "```\n" + "code\n".repeat(4) + "```\n\nafter",
      4,
      12,
      [
        ["```\ncode\n", true],
        ["code\ncode\n", true],
        ["code\n```\n\n", true],
        ["after", false],
      ],
    ],
  ])("%s", (_, text, size, max, pieces) => {
    expect(piecesOf(segmentText(null, text, size, max)).map((p) => [p.text, p.plain])).toEqual(pieces);
    expect(segmentsOf(segmentText(null, text, size, max)).join("")).toBe(text);
  });

  it("cuts a growing text with long blocks as it would cut the whole", () => {
    const whole =
      "a\n\n" + "long line ".repeat(6) + "\n" + "x".repeat(30) + "\n\n```\n" + "c\n".repeat(20) + "```\n\nz";
    for (let step = 1; step < 40; step += 4) {
      let s = segmentText(null, "", 4, 16);
      for (let at = step; ; at += step) {
        s = segmentText(s, whole.slice(0, Math.min(at, whole.length)), 4, 16);
        if (at >= whole.length) break;
      }
      expect(piecesOf(s)).toEqual(piecesOf(segmentText(null, whole, 4, 16)));
    }
  });

  it("starts again when the text is not a continuation", () => {
    const first = segmentText(null, para(5) + "a", 4);
    expect(segmentsOf(segmentText(first, "other", 4))).toEqual(["other"]);
  });
});

describe("blocks that go on past a blank line", () => {
  const nested = "1. Install:\n\n    ```sh\n    make\n\n    make install\n    ```\n\n2. Run it.\n\n" + para(3) + "end";
  it.each<[string, string, number, string[]]>([
    [
      "a fence indented in a list stays in one piece with its blank lines",
      nested,
      2,
      ["1. Install:\n\n    ```sh\n    make\n\n    make install\n    ```\n\n", "2. Run it.\n\n", para(3), "end"],
    ],
    [
      "an indented line after a blank one goes on the piece before",
      "a\n\n    code\n\n  more\n\nb",
      1,
      ["a\n\n    code\n\n  more\n\n", "b"],
    ],
    ["blank lines stay with the piece before", "ab\n\n\n\ncd", 2, ["ab\n\n\n\n", "cd"]],
  ])("%s", (_, text, size, pieces) => {
    expect(segmentsOf(segmentText(null, text, size))).toEqual(pieces);
    // Grown a character at a time, it is cut the same.
    let s = segmentText(null, "", size);
    for (let at = 1; at <= text.length; at++) s = segmentText(s, text.slice(0, at), size);
    expect(segmentsOf(s)).toEqual(pieces);
  });
});

describe("what one piece may use from another", () => {
  const text =
    "See [the docs][Docs] and [^b] then [^a] and [^b] again.\n\n" +
    "```\n[^c] is code, [x]: not a definition\n```\n\n" +
    '[docs]: https://example.com/docs "Docs"\n' +
    "[docs]: https://example.com/second\n\n" +
    "[^a]: First note\nlazily continued\n\n    indented paragraph\n\nNot the note.\n\n" +
    "[^B]:   Second note\n";
  it("notes link and footnote definitions, and numbers footnotes as first referred to", () => {
    const s = segmentText(null, text, 8);
    expect([...s.defs.links]).toEqual([["docs", '[docs]: https://example.com/docs "Docs"']]);
    expect([...s.defs.order]).toEqual([
      ["b", 1],
      ["a", 2],
    ]);
    expect(noteText(s, "a", text)).toBe("First note\nlazily continued\n\nindented paragraph");
    expect(noteText(s, "b", text)).toBe("  Second note");
    expect(noteText(s, "c", text)).toBeNull();
  });

  it("notes the same as the text grows", () => {
    let s = segmentText(null, "", 8);
    for (let at = 1; at <= text.length; at += 7) s = segmentText(s, text.slice(0, at), 8);
    s = segmentText(s, text, 8);
    const whole = segmentText(null, text, 8);
    expect([...s.defs.links]).toEqual([...whole.defs.links]);
    expect([...s.defs.order]).toEqual([...whole.defs.order]);
    expect([...s.defs.notes]).toEqual([...whole.defs.notes]);
  });

  it("gives a piece the definitions it refers to", () => {
    const s = segmentText(null, text, 8);
    expect(definitionsFor("See [the docs][DOCS], [^B] and [^z], [unknown].", s.defs)).toEqual({
      lines: '[docs]: https://example.com/docs "Docs"\n[^B]: .',
      notes: ["b"],
    });
    expect(definitionsFor("nothing here", s.defs)).toEqual({ lines: "", notes: [] });
  });
});
