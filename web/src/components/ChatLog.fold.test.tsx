// @vitest-environment jsdom
// Several long answers in one log share what the log's answers may take before their far runs are folded: however
// many there are, their folded runs together stay within it; each keeps its last run shown (its end).
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { Turn } from "../state/chat";
import { estimatedHeight, RUN_PIECES } from "../state/foldedHeights";
import { FakeObserver } from "../test/fakeIntersectionObserver";
import { endedTurn } from "../test/turns";
import { allowForLongAnswers, foldParagraphs, PARAGRAPHS } from "../test/wholePage";
import { FoldBudget } from "./AnswerText";
import { ChatLog } from "./ChatLog";

allowForLongAnswers();

beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal("IntersectionObserver", FakeObserver);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// An answer of 200 paragraphs, a piece each: three whole runs and part of a fourth, about 300,000 px estimated.
const answer = (name: string) => foldParagraphs() + `The end of ${name}.`;
const RUNS = Math.ceil((PARAGRAPHS + 1) / RUN_PIECES);
const ESTIMATE = estimatedHeight(answer("x"));
// Room for two such answers, not three.
const BUDGET = Math.floor(2.5 * ESTIMATE);

const turnOf = (name: string): Turn =>
  endedTurn({ id: name, prompt: `Tell me ${name}`, items: [{ kind: "text", text: answer(name) }] });

function renderLog(turns: Turn[]) {
  const log = (t: Turn[]) => (
    <FoldBudget.Provider value={BUDGET}>
      <ChatLog turns={t} onOpenError={() => {}} />
    </FoldBudget.Provider>
  );
  const view = render(log(turns));
  const answers = () => Array.from(view.container.querySelectorAll<HTMLElement>(".answer-text"));
  const folded = (el: Element = view.container) => Array.from(el.querySelectorAll<HTMLElement>(".folded"));
  const shown = () => view.container.querySelectorAll(".answer-text[data-revealing]").length === 0;
  return { view, answers, folded, shown, update: (t: Turn[]) => view.rerender(log(t)) };
}

// The reader is far from every piece shown: the runs that may fold do.
function farFromAll() {
  const watched = new Set(FakeObserver.all.flatMap((o) => [...o.observed]));
  act(() => watched.forEach((el) => FakeObserver.report(el, false)));
}

const heightOf = (els: HTMLElement[]) => els.reduce((s, el) => s + parseFloat(el.style.height), 0);

describe("long answers in one log", { timeout: 120_000 }, () => {
  it("fold together within the log's budget, the last answer's end shown", async () => {
    expect(ESTIMATE).toBeLessThan(BUDGET); // each alone would never fold
    const { answers, folded, shown } = renderLog([turnOf("a"), turnOf("b"), turnOf("c")]);
    await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000 });
    farFromAll();
    // Every run folded but each answer's last.
    for (const a of answers()) expect(folded(a)).toHaveLength(RUNS - 1);
    expect(heightOf(folded())).toBeLessThanOrEqual(BUDGET);
    answers().forEach((a, k) => expect(a.lastElementChild?.textContent).toContain(`The end of ${"abc"[k]}.`));
    // One scale for all: the same run in each answer folds to the same height.
    const firsts = answers().map((a) => folded(a)[0].style.height);
    expect(new Set(firsts).size).toBe(1);
  });

  it("fold the answers before once a new one takes the log past the budget", async () => {
    const { answers, folded, shown, update } = renderLog([turnOf("a"), turnOf("b")]);
    await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000 });
    farFromAll();
    // Two answers fit: nothing folds.
    expect(folded()).toHaveLength(0);

    update([turnOf("a"), turnOf("b"), turnOf("c")]);
    await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000 });
    farFromAll();
    for (const a of answers()) expect(folded(a)).toHaveLength(RUNS - 1);
    expect(heightOf(folded())).toBeLessThanOrEqual(BUDGET);

    // Once c leaves the log, the other two fit again: their runs are shown as their pieces, and stay so.
    update([turnOf("a"), turnOf("b")]);
    expect(folded()).toHaveLength(0);
    farFromAll();
    expect(folded()).toHaveLength(0);
    expect(answers()[1].lastElementChild?.textContent).toContain("The end of b.");
  });
});

describe("a search in a log of long answers", { timeout: 120_000 }, () => {
  it("shows the folded run of an earlier answer that holds the hit, the hit marked and brought into view", async () => {
    const revealed: Element[] = [];
    // jsdom scrolls nothing: the log's reveal is told here.
    Element.prototype.scrollIntoView = function (this: Element) {
      revealed.push(this);
    };
    onTestFinished(() => void delete (Element.prototype as Partial<Element>).scrollIntoView);
    const turns = [turnOf("a"), turnOf("b"), turnOf("c")];
    const { view, answers, folded, shown } = renderLog(turns);
    await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000 });
    farFromAll();
    expect(folded(answers()[0])).toHaveLength(RUNS - 1);
    view.rerender(
      <FoldBudget.Provider value={BUDGET}>
        <ChatLog turns={turns} onOpenError={() => {}} findKey={1} />
      </FoldBudget.Provider>,
    );
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), {
      target: { value: `Paragraph ${RUN_PIECES + 6}.` },
    });
    await waitFor(
      () => expect(view.container.querySelector("mark")?.textContent).toBe(`Paragraph ${RUN_PIECES + 6}.`),
      {
        timeout: 30_000,
      },
    );
    // The run is shown as its pieces in the first answer; the others stay folded.
    expect(folded(answers()[0])).toHaveLength(RUNS - 2);
    expect(folded(answers()[1])).toHaveLength(RUNS - 1);
    expect(answers()[0].contains(view.container.querySelector("mark"))).toBe(true);
    expect(revealed.at(-1)).toBe(view.container.querySelector("mark"));
  });
});
