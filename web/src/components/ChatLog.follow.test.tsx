// @vitest-environment jsdom
// Who decides that the log follows its end: a message the user sends is brought into view and its answer followed,
// however far up the reader was; a search gives following back when it closes if the log followed when it opened or
// its view is at the end, and a hit brought into view without moving the log changes nothing.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Turn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { endedTurn } from "../test/turns";

// jsdom lays nothing out: the log's sizes are set by the test, and a hit brought into view moves the log by what
// the test says (nothing: the hit was in view already).
let revealTo: number | null;
beforeEach(() => {
  revealTo = null;
  Element.prototype.scrollIntoView = function (this: Element) {
    const log = document.getElementById("chat-log");
    if (log && revealTo !== null) log.scrollTop = revealTo;
  };
});
afterEach(() => {
  cleanup();
  delete (Element.prototype as Partial<Element>).scrollIntoView;
});

function layout(scrollHeight: number) {
  const log = document.getElementById("chat-log")!;
  Object.defineProperty(log, "scrollHeight", { configurable: true, value: scrollHeight });
  Object.defineProperty(log, "clientHeight", { configurable: true, value: 100 });
  return log;
}

const answered = (id: string, text: string, fields: Partial<Turn> = {}): Turn =>
  endedTurn({ id, prompt: "Question " + id, items: [{ kind: "text", text }], ...fields });
const streaming = (id: string, text: string): Turn => answered(id, text, { running: true, stopReason: null });

const jumpOffered = () => document.getElementById("chat-jump") !== null;

// The reader scrolls the log up with the wheel to at.
function scrollUp(log: HTMLElement, at: number) {
  fireEvent.wheel(log);
  log.scrollTop = at;
  fireEvent.scroll(log);
}

describe("sending a message", () => {
  it("brings it into view and follows its answer after the reader scrolled up", () => {
    const first = answered("t1", "The first answer.");
    const view = render(<ChatLog turns={[first]} onOpenError={() => {}} />);
    const log = layout(600);
    view.rerender(<ChatLog turns={[answered("t1", "The first answer, longer.")]} onOpenError={() => {}} />);
    scrollUp(log, 100);
    expect(jumpOffered()).toBe(true);

    layout(700);
    view.rerender(<ChatLog turns={[first, streaming("t2", "")]} onOpenError={() => {}} />);
    expect(log.scrollTop).toBe(700);
    expect(jumpOffered()).toBe(false);
    // Its answer grows below it: the log follows.
    layout(1200);
    view.rerender(<ChatLog turns={[first, streaming("t2", "The second answer goes on.")]} onOpenError={() => {}} />);
    expect(log.scrollTop).toBe(1200);
    expect(jumpOffered()).toBe(false);
  });
});

describe("a search and following", () => {
  const search = (query: string) =>
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: query } });
  const closeSearch = () =>
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Find in the chat" }), { key: "Escape" });

  // Where the log is when the search opens (null: following at its end), where bringing the hit into view takes it
  // (null: nowhere, it was in view), and whether the log follows the answer once the search has closed.
  it.each<[string, number | null, number | null, boolean]>([
    ["a hit already in view, the whole chat shown", null, null, true],
    ["a hit that moved a following log", null, 50, true],
    ["a hit in view of a log the reader had scrolled up", 100, null, false],
    ["a hit that moved a log the reader had scrolled up", 100, 50, false],
  ])("%s", (_, scrolledTo, hitAt, follows) => {
    const turns = (text: string) => [streaming("t1", text)];
    const view = render(<ChatLog turns={turns("See the docs.")} onOpenError={() => {}} />);
    const log = layout(600);
    view.rerender(<ChatLog turns={turns("See the docs. More")} onOpenError={() => {}} />);
    if (scrolledTo !== null) scrollUp(log, scrolledTo);
    view.rerender(<ChatLog turns={turns("See the docs. More")} onOpenError={() => {}} findKey={1} />);
    revealTo = hitAt;
    search("docs");
    expect(document.getElementById("find-count")!.textContent).toBe("1 of 1");
    if (hitAt !== null) fireEvent.scroll(log);
    closeSearch();
    layout(900);
    view.rerender(<ChatLog turns={turns("See the docs. More and more")} onOpenError={() => {}} findKey={1} />);
    expect(log.scrollTop === 900).toBe(follows);
    expect(jumpOffered()).toBe(!follows);
  });
});
