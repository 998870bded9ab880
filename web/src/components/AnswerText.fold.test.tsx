// @vitest-environment jsdom
// An answer past what one answer may take in the log: its runs of pieces far from the view are folded into blocks
// of a scaled height, shown as their pieces once the reader comes near, folded again once the reader is far.
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerText, FoldBudget, RevealHit } from "./AnswerText";
import { FakeObserver } from "../test/fakeIntersectionObserver";
import { allowForLongAnswers, foldParagraphs, PARAGRAPHS } from "../test/wholePage";
import { estimatedHeight, RUN_PIECES } from "../state/foldedHeights";
import { selectionText } from "./answerSelection";

allowForLongAnswers();

beforeEach(() => vi.stubGlobal("IntersectionObserver", FakeObserver));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const text = foldParagraphs() + "The end.";
const BUDGET = 30_000;

function renderFolding(extra: { hit?: Parameters<typeof AnswerText>[0]["hit"]; reveal?: (el: Element) => void } = {}) {
  const view = render(
    <div className="chat-log">
      <FoldBudget.Provider value={BUDGET}>
        <RevealHit.Provider value={extra.reveal ?? (() => {})}>
          <AnswerText text={text} onOpenError={() => {}} hit={extra.hit ?? null} />
        </RevealHit.Provider>
      </FoldBudget.Provider>
    </div>,
  );
  const children = () => Array.from(view.container.querySelectorAll<HTMLElement>(".answer-text > div"));
  const folded = () => children().filter((el) => el.classList.contains("folded"));
  return { view, children, folded };
}

const PATIENCE = { timeout: 30_000 };

describe("an answer past the budget", { timeout: 60_000 }, () => {
  it("folds its runs far from the view within the budget, and shows its end", async () => {
    const { view, children, folded } = renderFolding();
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), PATIENCE);
    const runs = Math.ceil((PARAGRAPHS + 1) / RUN_PIECES);
    expect(folded()).toHaveLength(runs - 1);
    const heights = folded().map((el) => parseFloat(el.style.height));
    expect(heights.reduce((s, h) => s + h, 0)).toBeLessThanOrEqual(BUDGET);
    // Laid out whole, the pieces would take many times that.
    expect(estimatedHeight(text)).toBeGreaterThan(10 * BUDGET);
    // The last run is shown as its pieces, the last one with its text.
    expect(children()).toHaveLength(runs - 1 + (PARAGRAPHS + 1 - (runs - 1) * RUN_PIECES));
    expect(children().at(-1)?.textContent).toContain("The end.");
    // A folded run holds no text; assistive technologies are given a short label, not its text.
    expect(folded()[1].textContent).toBe("");
    expect(folded()[1].getAttribute("aria-label")).toBe(`Part of the answer, ${RUN_PIECES} paragraphs`);
  });

  it("gives a selection across folded runs their text whole", async () => {
    const { view } = renderFolding();
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), PATIENCE);
    const answer = view.container.querySelector(".answer-text")!;
    const range = document.createRange();
    range.selectNodeContents(answer);
    expect(selectionText(range, answer)?.replace(/\s+/g, " ")).toBe(text.replace(/\s+/g, " "));
  });

  it("shows a folded run's pieces once it comes near, and folds it again once the reader is far from all", async () => {
    const { view, children, folded } = renderFolding();
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), PATIENCE);
    const before = folded().length;
    act(() => FakeObserver.near(folded()[1]));
    expect(folded()).toHaveLength(before - 1);
    // The run's pieces, in place of the folded block: the first folded run, then them.
    const pieces = children().slice(1, 1 + RUN_PIECES);
    expect(pieces.every((el) => el.classList.contains("piece-away") && !el.classList.contains("folded"))).toBe(true);
    act(() => FakeObserver.near(pieces[3]));
    await waitFor(() => expect(children()[4].textContent).toContain(`Paragraph ${RUN_PIECES + 3}.`));

    // Far from all but one: still shown.
    act(() => pieces.slice(0, -1).forEach((el) => FakeObserver.report(el, false)));
    expect(folded()).toHaveLength(before - 1);
    // Far from that one too: folded again, with its text given back.
    act(() => FakeObserver.report(pieces.at(-1)!, false));
    expect(folded()).toHaveLength(before);
    expect(view.container.textContent).not.toContain(`Paragraph ${RUN_PIECES + 3}.`);
  });

  it("shows the run of a search hit as its pieces, the hit marked and brought into view", async () => {
    const k = RUN_PIECES + 6;
    const revealed: Element[] = [];
    const { view, folded } = renderFolding({
      hit: { piece: k, start: 0, end: `Paragraph ${k}`.length, nth: 0, query: `Paragraph ${k}`, seq: 1 },
      reveal: (el) => revealed.push(el),
    });
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), PATIENCE);
    expect(folded()).toHaveLength(Math.ceil((PARAGRAPHS + 1) / RUN_PIECES) - 2);
    await waitFor(() => expect(view.container.querySelector("mark")?.textContent).toBe(`Paragraph ${k}`));
    expect(revealed.at(-1)).toBe(view.container.querySelector("mark"));
  });

  // A fake measure: the view's top edge at 0, 300 px into the folded block of 1,000 px (the view ends inside it, or
  // shows 800 px past its end); once shown, the run's pieces are 100 px each from where the block began.
  it.each([
    // 30 % into 64 pieces of 100 px, from the run's top at -300 px.
    ["inside the block: as far into the shown run as into the block", 500, -300 + 0.3 * RUN_PIECES * 100],
    // The run's end at 700 px below the view's top edge, as the block's was, and what follows it in view.
    ["past the block's end: what follows the run kept in view", 1500, -300 + RUN_PIECES * 100 - 700],
  ])("puts the view where it was once a folded run opens, %s", async (_, viewHeight, at) => {
    const { view, children, folded } = renderFolding();
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), PATIENCE);
    const log = view.container.querySelector<HTMLElement>(".chat-log")!;
    let scrollTop = 0;
    Object.defineProperty(log, "scrollTop", { get: () => scrollTop, set: (v: number) => (scrollTop = v) });
    const block = folded()[1];
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      let top = 0;
      let height = 0;
      if (this === log) height = viewHeight;
      else if (this === block) [top, height] = [-300, 1000];
      else if (this.parentElement?.classList.contains("answer-text") && !this.classList.contains("folded")) {
        const at = children().indexOf(this as HTMLElement) - 1; // after the first folded run
        [top, height] = [-300 + 100 * at, 100];
      }
      return { top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top } as DOMRect;
    });
    act(() => FakeObserver.near(block));
    expect(children()[1].classList.contains("folded")).toBe(false);
    expect(scrollTop).toBeCloseTo(at, 6);
  });
});
