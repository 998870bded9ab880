// @vitest-environment jsdom
// The log as the reader sees it: its search finds the text shown (across formatting, in the user's message and the
// tool calls, not in a link's address, in every piece of a 10 MiB answer) and marks it where it is shown; the
// pieces of a long answer that hold no text are named by a short label; footnotes are numbered as the formatter
// shows them.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { Turn } from "../state/chat";
import { AnswerText } from "./AnswerText";
import { ChatLog } from "./ChatLog";
import { endedTurn } from "../test/turns";
import { allowForLongAnswers } from "../test/wholePage";

allowForLongAnswers();

// Nothing comes near by itself: every piece the search does not visit stays without its text.
class NeverNear {
  observe() {}
  unobserve() {}
  disconnect() {}
}

let revealed: Element[] = [];
beforeAll(() => {
  vi.stubGlobal("IntersectionObserver", NeverNear);
  Element.prototype.scrollIntoView = function (this: Element) {
    revealed.push(this);
  };
});
afterAll(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete (Element.prototype as Partial<Element>).scrollIntoView;
});

// A section of a long answer, with a heading, bold words and a link in it.
function section(k: number): string {
  return (
    `## Part ${k}\n\n` +
    `Some **bold words** of part ${k}, and [a link](https://example.com/part/${k}) in a line.\n`.repeat(40) +
    "\n"
  );
}

let long = "";
for (let k = 0; long.length < 10 * 1024 * 1024; k++) long += section(k);
long += "The very end, with a quetzal in it.\n";

const SHORT: Turn = endedTurn({
  id: "short",
  prompt: "Where is the Okapi manual?",
  items: [
    { kind: "tool", call: { id: "t1", title: "Read the shelf list", status: "completed" } },
    {
      kind: "text",
      text: "See the **docs** page, the [guide](https://example.com/hiddenpath) or https://example.com/shownpath.",
    },
  ],
});
const LONG: Turn = endedTurn({ id: "long", prompt: "Tell me all", items: [{ kind: "text", text: long }] });

const count = () => document.getElementById("find-count")!.textContent;
const marks = () => Array.from(document.querySelectorAll("mark.find-hit"));
const longPieces = () => Array.from(document.querySelectorAll("[data-turn-id='long'] .answer-text > *"));

describe("the chat as the reader sees it, with a 10 MiB answer", () => {
  beforeAll(async () => {
    const view = render(<ChatLog turns={[SHORT, LONG]} onOpenError={() => {}} />);
    await waitFor(() => {
      expect(longPieces().length).toBeGreaterThan(1000);
      expect(document.querySelector(".answer-text[data-revealing]")).toBeNull();
    });
    view.rerender(<ChatLog turns={[SHORT, LONG]} onOpenError={() => {}} findKey={1} />);
  });

  it("names a piece that holds no text by a short label, never by its text", () => {
    const named = Array.from(document.querySelectorAll("#chat-log .piece-away[aria-label]"));
    expect(named.length).toBeGreaterThan(1000);
    const names = new Set(named.map((el) => el.getAttribute("aria-label")!));
    for (const name of names) expect(name).toMatch(/^Part of the answer, \d+ paragraphs?$/);
  });

  // The query, the count, the marks' texts and where the first mark is shown.
  it.each<[string, string, string, string[], () => Element | null | undefined]>([
    ["bold across words", "docs page", "1 of 1", ["docs", " page"], () => document.querySelector("strong")],
    ["the user's message", "okapi", "1 of 1", ["Okapi"], () => document.querySelector(".user-message")],
    ["a tool call", "shelf list", "1 of 1", ["shelf list"], () => document.querySelector(".tool-title")],
    ["a link's address", "hiddenpath", "No matches", [], () => null],
    ["an address shown", "shownpath", "1 of 1", ["shownpath"], () => document.querySelector("a[href$='shownpath']")],
    ["the last piece of a 10 MiB answer", "QUETZAL", "1 of 1", ["quetzal"], () => longPieces().at(-1)],
  ])("finds %s where it is shown", (_, query, counted, marked, where) => {
    revealed = [];
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: query } });
    expect(count()).toBe(counted);
    expect(marks().map((m) => m.textContent)).toEqual(marked);
    if (marked.length === 0) return;
    expect(where()?.contains(marks()[0])).toBe(true);
    expect(revealed).toEqual([marks()[0]]);
  });

  it("finds a word in every piece of the long answer, shown or not, and marks the one visited", async () => {
    const input = screen.getByRole("textbox", { name: "Find in the chat" });
    fireEvent.change(input, { target: { value: "part 1234," } });
    expect(count()).toBe("1 of 40");
    // The piece holds no text until the search visits it; once it does, the hit is marked in it.
    await waitFor(() => expect(marks().map((m) => m.textContent)).toEqual(["part 1234,"]));
    expect(marks()[0].closest("[data-turn-id='long']")).not.toBeNull();
    fireEvent.change(input, { target: { value: "bold words" } });
    expect(Number(count()?.split(" of ")[1])).toBe(long.split("**bold words**").length - 1);
  });
});

describe("footnotes", () => {
  it("are numbered as shown: a code span that looks like a reference is no reference", () => {
    cleanup();
    const text = "Match `[^0-9]` or `[^a-z]`, as the manual says[^m].\n\n[^m]: The manual, page 4.\n";
    render(<AnswerText text={text} onOpenError={() => {}} />);
    expect(Array.from(document.querySelectorAll("code")).map((c) => c.textContent)).toEqual(["[^0-9]", "[^a-z]"]);
    expect(document.querySelector("a.note-ref")?.textContent).toBe("1");
    expect(document.querySelector("li[data-note='m']")?.getAttribute("value")).toBe("1");
  });

  it("give a number only to a reference whose note is defined", () => {
    cleanup();
    const text = "Write [^todo] later.\n\nThe claim is old.[^src]\n\n[^src]: The source.\n";
    render(<AnswerText text={text} onOpenError={() => {}} />);
    expect(Array.from(document.querySelectorAll("a.note-ref")).map((a) => a.textContent)).toEqual(["1"]);
    expect(document.querySelector("li[data-note='src']")?.getAttribute("value")).toBe("1");
    expect(document.querySelector(".answer-text")?.textContent).toContain("Write [^todo] later.");
  });
});

describe("text as the formatter shows it", () => {
  const ANSWER =
    "The quick brown\nfox jumps.\n\nRead [the wiki](https://en.wikipedia.org/wiki/Foo_(bar)) for more.\n\n" +
    "Two  spaces between.\n";

  // The query, the count, and the text marked (its blanks as shown).
  it.each<[string, string, string, string]>([
    ["across a line break within a paragraph", "brown fox", "1 of 1", "brown fox"],
    ["after a link whose address holds brackets", "the wiki for", "1 of 1", "the wiki for"],
    ["not in that address", "wiki)", "No matches", ""],
    ["across blanks shown as one", "Two spaces", "1 of 1", "Two spaces"],
  ])("finds and marks text %s", async (_, query, counted, marked) => {
    cleanup();
    const turn = endedTurn({ id: "shown", items: [{ kind: "text", text: ANSWER }] });
    const view = render(<ChatLog turns={[turn]} onOpenError={() => {}} />);
    await waitFor(() => expect(document.querySelector("[data-turn-id='shown'] .md a")).not.toBeNull(), {
      timeout: 5000,
    });
    view.rerender(<ChatLog turns={[turn]} onOpenError={() => {}} findKey={1} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: query } });
    expect(count()).toBe(counted);
    const markedText = () =>
      marks()
        .map((m) => m.textContent)
        .join("")
        .replace(/\s+/g, " ");
    await waitFor(() => expect(markedText()).toBe(marked), { timeout: 5000 });
  });
});
