import { describe, expect, it, vi } from "vitest";
import {
  estimatedHeight,
  FOLD_BUDGET,
  foldedHeight,
  FoldLedger,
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

// The answers of one log, each of prose in pieces of 4 KiB (as laidOut): each answer's runs' estimates.
function answerRuns(mib: number): number[] {
  const perPiece = estimatedHeight(("x".repeat(95) + "\n").repeat(43));
  const pieces = Math.ceil((mib * MiB) / (96 * 43));
  return runsOf(pieces).map(([a, b]) => (b - a) * perPiece);
}

// The height the answers take in the log, each folded by the scale the ledger gives it, with the runs shown that the
// log shows at once: the last run of the last answer (the log's end), the run at the reader's place in the middle
// answer and the run of a search hit in the first. everyEnd: every answer's last run is shown too, outside the budget.
function logLaidOut(
  sizes: number[],
  scaleOf: (answer: object, total: number, ledger: FoldLedger) => number,
  everyEnd = false,
) {
  const answers = sizes.map(answerRuns);
  const totals = answers.map((runs) => runs.reduce((s, e) => s + e, 0));
  const ledger = new FoldLedger();
  totals.forEach((total, a) => ledger.set(answers[a], total));
  const middle = Math.floor(answers.length / 2);
  const shown = (a: number, r: number) =>
    (r === answers[a].length - 1 && (everyEnd || a === answers.length - 1)) ||
    (a === middle && r === Math.floor(answers[a].length / 2)) ||
    (a === 0 && r === 0);
  let height = 0;
  let shownHeight = 0;
  answers.forEach((runs, a) => {
    const scale = scaleOf(runs, totals[a], ledger);
    runs.forEach((e, r) => {
      if (shown(a, r) || scale === 1) {
        height += e;
        shownHeight += e;
      } else height += foldedHeight(e, scale);
    });
  });
  return { whole: totals.reduce((s, t) => s + t, 0), height, shownHeight, runs: answers.flat().length };
}

const repeat = (n: number, mib: number) => Array.from({ length: n }, () => mib);

describe("the height of many long answers in one log", () => {
  it.each([
    ["one of 100 MiB", [100]],
    ["five of 100 MiB", repeat(5, 100)],
    ["ten of 100 MiB", repeat(10, 100)],
    ["a thousand of 10 MiB", repeat(1000, 10)],
    ["two thousand of 1 MiB", repeat(2000, 1)],
    ["ten thousand of a quarter of a MiB", repeat(10_000, 0.25)],
    ["three of 10,000 MiB", repeat(3, 10_000)],
    ["ten of 10,000 MiB", repeat(10, 10_000)],
    ["one of each size", [1, 10, 50, 100, 1000, 10_000]],
    ["short ones about a long one", [...repeat(500, 1), 10_000, ...repeat(500, 1)]],
  ])("stays below the engine's limit: %s", (_, sizes) => {
    const { whole, height, shownHeight, runs } = logLaidOut(sizes, (answer, total, ledger) =>
      ledger.scaleFor(answer, total),
    );
    if (whole <= FOLD_BUDGET) expect(height).toBe(whole);
    // The folded runs within the budget (each at least a pixel), beside the runs shown.
    else expect(height).toBeLessThanOrEqual(FOLD_BUDGET + shownHeight + runs);
    expect(height).toBeLessThan(LAYOUT_HEIGHT_MAX);
  });

  it.each([
    ["each answer folded by its own total", repeat(10, 100), false, (_: object, total: number) => foldScale(total)],
    [
      "every answer's last run shown",
      repeat(2000, 1),
      true,
      (answer: object, total: number, ledger: FoldLedger) => ledger.scaleFor(answer, total),
    ],
  ])("would pass the engine's limit with %s", (_, sizes, everyEnd, scaleOf) => {
    const { height } = logLaidOut(sizes, scaleOf, everyEnd);
    expect(height).toBeGreaterThan(LAYOUT_HEIGHT_MAX);
  });
});

describe("the log's ledger of its answers' heights", () => {
  it("scales by the sum of the answers' totals, an answer's own counted as it is now", () => {
    const ledger = new FoldLedger(1000);
    const [a, b] = [{}, {}];
    expect(ledger.scale()).toBe(1);
    ledger.set(a, 600);
    expect(ledger.scale()).toBe(1);
    ledger.set(b, 900);
    expect(ledger.scale()).toBe(foldScale(1500, 1000));
    // b grown to 3,400 and not told yet: its render counts it so, a's the 900 told.
    expect(ledger.scaleFor(b, 3400)).toBe(foldScale(4000, 1000));
    expect(ledger.scaleFor(a, 600)).toBe(foldScale(1500, 1000));
    // A new answer not told yet.
    expect(ledger.scaleFor({}, 500)).toBe(foldScale(2000, 1000));
    ledger.remove(b);
    expect(ledger.scale()).toBe(1);
    ledger.remove(b);
    expect(ledger.scale()).toBe(1);
  });

  it("tells its listeners when the scale of the sum steps, not with every change of a total", () => {
    const ledger = new FoldLedger(1000);
    const told = vi.fn();
    const stop = ledger.subscribe(told);
    const a = {};
    // 1 until 1,000, then steps of 2^(1/8): 1,090.5 and 1,189.2 begin the next two.
    const steps = [
      [500, 0],
      [1000, 0],
      [1001, 1],
      [1090, 1],
      [1091, 2],
      [1180, 2],
      [1200, 3],
      [900, 4],
    ];
    for (const [total, calls] of steps) {
      ledger.set(a, total);
      expect(told).toHaveBeenCalledTimes(calls);
    }
    stop();
    ledger.set(a, 5000);
    expect(told).toHaveBeenCalledTimes(4);
  });
});
