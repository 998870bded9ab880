import { describe, expect, it } from "vitest";
import {
  estimatedHeight,
  FOLD_BUDGET,
  foldedHeight,
  foldScale,
  LAYOUT_HEIGHT_MAX,
  LINE_PX,
  mappedOffset,
  RUN_PIECES,
  runsOf,
} from "./foldedHeights";

const MiB = 1024 * 1024;

describe("a piece's estimated height", () => {
  it.each([
    ["", 0],
    ["a", 1],
    ["a\n", 1],
    ["a\nb", 2],
    ["\n\n", 2],
    ["x".repeat(90), 1],
    ["x".repeat(91), 2],
    ["x".repeat(181) + "\n\nshort", 5],
  ])("%j is %i lines", (text, lines) => expect(estimatedHeight(text)).toBe(lines * LINE_PX));
});

describe("the scale of folded runs", () => {
  it.each([
    [0, 1],
    [FOLD_BUDGET, 1],
    [2 * FOLD_BUDGET, 0.5],
    [4 * FOLD_BUDGET, 0.25],
  ])("an answer estimated at %i px is scaled by %f", (total, scale) => expect(foldScale(total)).toBeCloseTo(scale, 12));

  it.each([1.0001, 1.5, 3, 5.9, 37, 1000, 123_456])(
    "an answer of %f budgets takes the largest step that fits",
    (budgets) => {
      const total = budgets * FOLD_BUDGET;
      const scale = foldScale(total);
      expect(total * scale).toBeLessThanOrEqual(FOLD_BUDGET);
      expect(total * scale * 2 ** (1 / 8)).toBeGreaterThan(FOLD_BUDGET);
      // A step of 2^(-1/8): the scale changes a few times as an answer grows, not with each frame of it.
      expect(Math.log2(scale) * 8).toBeCloseTo(Math.round(Math.log2(scale) * 8), 9);
    },
  );

  it("gives the same scale to an answer that grew by less than a step", () => {
    const scale = foldScale(20 * FOLD_BUDGET);
    expect(foldScale(20.5 * FOLD_BUDGET)).toBe(scale);
  });
});

// An answer of prose in lines of 96 characters, in pieces of 4 KiB: the height it would take laid out whole, and
// the height its folded runs take with the run nearest the end shown (as at the log's end) and one more shown
// elsewhere (the reader's place).
function laidOut(mib: number) {
  const piece = ("x".repeat(95) + "\n").repeat(43);
  const perPiece = estimatedHeight(piece);
  const pieces = Math.ceil((mib * MiB) / piece.length);
  const runs = runsOf(pieces);
  const estimates = runs.map(([a, b]) => (b - a) * perPiece);
  const whole = estimates.reduce((s, e) => s + e, 0);
  const scale = foldScale(whole);
  const shown = new Set([runs.length - 1, Math.floor(runs.length / 2)]);
  const folded = estimates.reduce((s, e, r) => s + (shown.has(r) ? e : foldedHeight(e, scale)), 0);
  return { whole, folded };
}

describe("the height of a long answer in the log", () => {
  const shownRuns = 2 * RUN_PIECES * estimatedHeight(("x".repeat(95) + "\n").repeat(43));

  it.each([1, 10, 50, 100, 1000, 10_000])("stays below the engine's limit at %i MiB", (mib) => {
    const { whole, folded } = laidOut(mib);
    if (whole <= FOLD_BUDGET) expect(folded).toBe(whole);
    else expect(folded).toBeLessThanOrEqual(FOLD_BUDGET + shownRuns);
    expect(folded).toBeLessThan(LAYOUT_HEIGHT_MAX / 4);
  });

  it("would pass the engine's limit at 100 MiB laid out whole", () => {
    expect(laidOut(100).whole).toBeGreaterThan(LAYOUT_HEIGHT_MAX);
  });

  it("gives a folded run at least a pixel, so that it can come near the view", () => {
    expect(foldedHeight(10, 0.01)).toBe(1);
  });
});

describe("a place in a folded run once it is shown", () => {
  it.each([
    // offset, folded height, shown height, place in the shown run
    [0, 1000, 6400, 0],
    [300, 1000, 6400, 1920],
    [999, 1000, 6400, 6393.6],
    [1000, 1000, 6400, 6400],
    [1500, 1000, 6400, 6400],
    [-20, 1000, 6400, 0],
    [50, 0, 6400, 0],
    [50, 100, 0, 0],
  ])("%f px into %f px is %f px into %f", (offset, from, to, at) =>
    expect(mappedOffset(offset, from, to)).toBeCloseTo(at, 9),
  );
});

describe("the runs of an answer's pieces", () => {
  it.each([
    [0, []],
    [1, [[0, 1]]],
    [RUN_PIECES, [[0, RUN_PIECES]]],
    [
      RUN_PIECES + 1,
      [
        [0, RUN_PIECES],
        [RUN_PIECES, RUN_PIECES + 1],
      ],
    ],
  ])("%i pieces", (count, runs) => expect(runsOf(count)).toEqual(runs));
});
