// The heights a long answer's pieces are given while the reader is far from them, and where a place in the log lies
// in the answer once a folded run of pieces is shown.
//
// A piece the reader has not come near is an empty block of about its height (estimatedHeight). The view lays out a
// document only up to a fixed height (LAYOUT_HEIGHT_MAX): past it every box is put at that height, so an answer of
// a hundred megabytes, some 35 million pixels of lines, would have its end (and the turn's end under it) out of
// reach. The pieces are grouped in runs of RUN_PIECES; once the answers of a log together are estimated past what
// they may take (FOLD_BUDGET), a run far from the view is folded: one empty block whose height is the run's estimate
// scaled down so that the folded runs of all the log's answers together stay within the budget (FoldLedger), however
// many long answers the log shows. The runs near the view are shown as usual, at their own heights. The scroll bar
// then spans the answers as the folded heights lay them out: a place in a folded run is the same fraction of that
// run once it is shown (mappedOffset).

// The view's largest layout height (2^25 px, less a pixel): boxes below it all land at that height.
export const LAYOUT_HEIGHT_MAX = 33_554_431;

// What the answers of one log may take before their far runs are folded, well below LAYOUT_HEIGHT_MAX so that the
// runs shown near the view and the rest of the log fit beside them.
export const FOLD_BUDGET = 6_000_000;

// Pieces to a run: the page handles a long answer as runs (one element each while folded, one render of the answer
// a run when unchanged), so that its work per frame does not grow with the number of its pieces.
export const RUN_PIECES = 64;

// The estimate of a piece's height: a line of LINE_PX for every LINE_CHARS characters of each of its lines.
export const LINE_PX = 21;
export const LINE_CHARS = 90;

export function estimatedHeight(text: string): number {
  let lines = 0;
  for (let at = 0; at < text.length;) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    lines += Math.max(1, Math.ceil((end - at) / LINE_CHARS));
    at = end + 1;
  }
  return lines * LINE_PX;
}

// The factor a folded run's estimate is scaled by, for an answer whose pieces are estimated at total pixels: 1 while
// it fits the budget, else the largest step of 2^(-1/8) (about 9 %) that brings it within: a growing answer changes
// it a few times, not with every frame of text (each change lays out every folded run again).
export function foldScale(total: number, budget = FOLD_BUDGET): number {
  if (!(total > budget) || budget <= 0) return 1;
  const steps = Math.ceil(Math.log2(total / budget) * 8 - 1e-9);
  let scale = 2 ** (-steps / 8);
  // Rounding of the logarithm aside, the scaled total never passes the budget.
  while (total * scale > budget) scale /= 2 ** (1 / 8);
  return scale;
}

// A folded run's height: its estimate scaled, at least a pixel (an empty block of no height is never near anything).
export function foldedHeight(estimate: number, scale: number): number {
  return Math.max(1, Math.floor(estimate * scale));
}

// A place offset pixels into a run laid out at height from is the same place of the answer offset * to / from
// pixels into it once it is laid out at height to (clamped to the run).
export function mappedOffset(offset: number, from: number, to: number): number {
  if (from <= 0 || to <= 0) return 0;
  const at = (offset * to) / from;
  return Math.min(Math.max(at, 0), to);
}

// The runs of count pieces: [first, end) each, in order.
export function runsOf(count: number, size = RUN_PIECES): [number, number][] {
  const runs: [number, number][] = [];
  for (let first = 0; first < count; first += size) runs.push([first, Math.min(first + size, count)]);
  return runs;
}

// The answers of one log and their runs' estimated totals: all of them fold by the scale of the sum, so that their
// folded runs together stay within the budget. An answer tells its total as it changes (set) and is forgotten as it
// leaves the log (remove); the scale it renders with counts its own total as it is now (scaleFor), the others' as
// they last told. Those told of a change call their listeners only when the scale of the sum changes (a step, see
// foldScale), not with every frame of a growing answer.
export class FoldLedger {
  private totals = new Map<object, number>();
  private sum = 0;
  private shared: number;
  private listeners = new Set<() => void>();

  constructor(readonly budget = FOLD_BUDGET) {
    this.shared = foldScale(0, budget);
  }

  // The scale of the answers' sum as last told.
  scale(): number {
    return this.shared;
  }

  // The scale for the answer (any object that stands for it) whose runs are now estimated at total.
  scaleFor(answer: object, total: number): number {
    return foldScale(this.sum - (this.totals.get(answer) ?? 0) + total, this.budget);
  }

  set(answer: object, total: number) {
    this.sum += total - (this.totals.get(answer) ?? 0);
    this.totals.set(answer, total);
    this.changed();
  }

  remove(answer: object) {
    this.sum -= this.totals.get(answer) ?? 0;
    this.totals.delete(answer);
    this.changed();
  }

  // Answers a function that stops the calls (one function, for React's store hook).
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private changed() {
    const scale = foldScale(this.sum, this.budget);
    if (scale === this.shared) return;
    this.shared = scale;
    for (const listener of [...this.listeners]) listener();
  }
}
