// @vitest-environment jsdom
// Several long answers in one log share what the log's answers may take before their far runs are folded: however
// many there are, their folded runs together stay within it, the earlier answers' last runs too; only the log's last
// answer keeps its last run shown, for the log's end.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { Turn } from "../state/chat";
import { estimatedHeight, RUN_PIECES } from "../state/foldedHeights";
import { FakeObserver } from "../test/fakeIntersectionObserver";
import { endedTurn } from "../test/turns";
import { allowForLongAnswers, foldParagraphs, PARAGRAPHS } from "../test/wholePage";
import { FoldBudget } from "./AnswerText";
import { ChatLog, lastAnswerAt } from "./ChatLog";

allowForLongAnswers();

beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal("IntersectionObserver", FakeObserver);
});
afterEach(() => {
  cleanup();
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
    // Every run folded, the last answer's last one aside: the earlier answers' ends fold too.
    expect(folded(answers()[0])).toHaveLength(RUNS);
    expect(folded(answers()[1])).toHaveLength(RUNS);
    expect(folded(answers()[2])).toHaveLength(RUNS - 1);
    expect(heightOf(folded())).toBeLessThanOrEqual(BUDGET);
    expect(answers()[2].lastElementChild?.textContent).toContain("The end of c.");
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
    // b was the log's last answer; its last run folds now that c is.
    expect(folded(answers()[0])).toHaveLength(RUNS);
    expect(folded(answers()[1])).toHaveLength(RUNS);
    expect(folded(answers()[2])).toHaveLength(RUNS - 1);
    expect(heightOf(folded())).toBeLessThanOrEqual(BUDGET);

    // Once c leaves the log, the other two fit again: their runs are shown as their pieces, and stay so.
    update([turnOf("a"), turnOf("b")]);
    expect(folded()).toHaveLength(0);
    farFromAll();
    expect(folded()).toHaveLength(0);
    expect(answers()[1].lastElementChild?.textContent).toContain("The end of b.");
  });
});

describe("a log of many answers", { timeout: 120_000 }, () => {
  // Answers of one run each, ten paragraphs: the run is each answer's last, and their number alone takes the log
  // past the budget.
  const tenParagraphs = foldParagraphs().split("\n\n").slice(0, 10).join("\n\n") + "\n\n";
  const short = (name: string): Turn =>
    endedTurn({
      id: name,
      prompt: `Tell me ${name}`,
      items: [{ kind: "text", text: tenParagraphs + `The end of ${name}.` }],
    });
  const COUNT = 24;
  const EACH = estimatedHeight(tenParagraphs + "The end of a.");
  const FEW = 3 * EACH;

  it("folds every answer's end but the log's last, all counted within the budget", async () => {
    const names = Array.from({ length: COUNT }, (_, k) => `answer ${k}`);
    const view = render(
      <FoldBudget.Provider value={FEW}>
        <ChatLog turns={names.map(short)} onOpenError={() => {}} />
      </FoldBudget.Provider>,
    );
    const answers = () => Array.from(view.container.querySelectorAll<HTMLElement>(".answer-text"));
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull(), {
      timeout: 60_000,
    });
    farFromAll();
    const folded = Array.from(view.container.querySelectorAll<HTMLElement>(".folded"));
    expect(folded).toHaveLength(COUNT - 1);
    answers()
      .slice(0, -1)
      .forEach((a) => expect(a.querySelector(".folded")).not.toBeNull());
    expect(answers().at(-1)?.textContent).toContain(`The end of answer ${COUNT - 1}.`);
    // The log's answers as laid out: the folded runs within the budget beside the last answer at its own height,
    // where every end shown would take them all whole, six times as much.
    expect(heightOf(folded)).toBeLessThanOrEqual(FEW);
    expect(COUNT * EACH).toBeGreaterThan(5 * (FEW + EACH));
  });
});

describe("a search in a log of long answers", { timeout: 120_000 }, () => {
  // The first answer's runs: all folded, the one that holds the hit shown as its pieces once the search visits it.
  it.each([
    ["a run inside an earlier answer", `Paragraph ${RUN_PIECES + 6}.`],
    ["the last run of an earlier answer, its end", "end of a."],
  ])("shows the folded run that holds the hit, %s, the hit marked and brought into view", async (_, query) => {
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
    expect(folded(answers()[0])).toHaveLength(RUNS);
    view.rerender(
      <FoldBudget.Provider value={BUDGET}>
        <ChatLog turns={turns} onOpenError={() => {}} findKey={1} />
      </FoldBudget.Provider>,
    );
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: query } });
    await waitFor(() => expect(view.container.querySelector("mark")?.textContent).toBe(query), { timeout: 30_000 });
    expect(folded(answers()[0])).toHaveLength(RUNS - 1);
    expect(folded(answers()[1])).toHaveLength(RUNS);
    expect(answers()[0].contains(view.container.querySelector("mark"))).toBe(true);
    expect(revealed.at(-1)).toBe(view.container.querySelector("mark"));
  });
});

describe("an answer still streaming", { timeout: 120_000 }, () => {
  it("keeps its last run shown while a later turn holds the log's last answer", async () => {
    const streaming = { ...turnOf("a"), running: true, stopReason: null };
    const { answers, folded, shown, update } = renderLog([streaming, turnOf("b"), turnOf("c")]);
    await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000 });
    farFromAll();
    expect(folded(answers()[0])).toHaveLength(RUNS - 1);
    expect(answers()[0].lastElementChild?.textContent).toContain("The end of a.");
    expect(folded(answers()[1])).toHaveLength(RUNS);
    // Once its turn has ended, its end folds like the others'.
    update([turnOf("a"), turnOf("b"), turnOf("c")]);
    farFromAll();
    expect(folded(answers()[0])).toHaveLength(RUNS);
  });
});

describe("the log's last answer", () => {
  const text = (t: string) => ({ kind: "text" as const, text: t });
  const tool = { kind: "tool" as const, call: { id: "t", title: "Read", status: "completed" } };
  it.each([
    ["no turns", [], null],
    ["one answer", [[text("a")]], { turn: "0", item: 0 }],
    ["a tool call after the answer", [[text("a"), tool]], { turn: "0", item: 0 }],
    ["two texts in the turn", [[text("a"), tool, text("b")]], { turn: "0", item: 2 }],
    ["a last turn with no text yet", [[text("a")], []], { turn: "0", item: 0 }],
    ["a last turn with a tool call only", [[text("a")], [tool]], { turn: "0", item: 0 }],
    ["the last of three turns", [[text("a")], [text("b")], [tool, text("c")]], { turn: "2", item: 1 }],
    ["no text anywhere", [[tool], []], null],
  ])("%s", (_, items, at) => {
    const turns = (items as Turn["items"][]).map((i, k) => endedTurn({ id: String(k), items: i }));
    expect(lastAnswerAt(turns)).toEqual(at);
  });
});
