// @vitest-environment jsdom
// The log as the reader sees it: its search finds the text shown (across formatting, in the user's message and the
// tool calls, not in a link's address, in every piece of a 10 MiB answer) and marks it where it is shown; the
// pieces of a long answer that hold no text give their words, never their Markdown, as their names; footnotes are
// numbered as the formatter shows them.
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

  it("gives no piece a name that holds Markdown syntax", () => {
    const named = Array.from(document.querySelectorAll("#chat-log [aria-label]"));
    expect(named.length).toBeGreaterThan(1000);
    const names = named.map((el) => el.getAttribute("aria-label")!);
    expect(names.filter((n) => /\*\*|##|\]\(/.test(n))).toEqual([]);
    // A piece's name is its words.
    expect(document.querySelector(".piece-away")?.getAttribute("aria-label")).toContain(
      "Part 0\n\nSome bold words of part 0, and a link in a line.",
    );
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
});
