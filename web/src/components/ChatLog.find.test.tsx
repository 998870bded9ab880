// @vitest-environment jsdom
// The log's own search: it finds text in pieces of a long answer that hold no text in the view, shows each hit
// marked with its piece brought into view, goes round the hits both ways, says when nothing matches, and closes on
// Escape, giving the keyboard back.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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

// The elements brought into view, in order.
let revealed: Element[];
beforeEach(() => {
  vi.stubGlobal("IntersectionObserver", NeverNear);
  revealed = [];
  Element.prototype.scrollIntoView = function (this: Element) {
    revealed.push(this);
  };
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete (Element.prototype as Partial<Element>).scrollIntoView;
});

// A section one piece long; extra goes at its end.
function section(k: number, extra = ""): string {
  return `## Section ${k}\n\n` + `Words of section ${k}, in a line of its own.\n`.repeat(120) + extra + "\n\n";
}

// Seven pieces: "Zanzibar" only in the sixth, "marker" in the second, fourth and fifth. An answer's last piece is
// always shown: the sixth is the last one that holds no text at first.
const EXTRA: Record<number, string> = {
  1: "A marker one.",
  3: "A marker three.",
  4: "A marker four.",
  5: "The port of Zanzibar.",
};
const LONG = [0, 1, 2, 3, 4, 5, 6].map((k) => section(k, EXTRA[k])).join("");

function turn(items: Turn["items"]): Turn {
  return endedTurn({ items });
}

// The long answer, then a tool call and a short answer after it.
const TURN = turn([
  { kind: "text", text: LONG },
  { kind: "tool", call: { id: "t1", title: "Read the map", status: "completed" } },
  { kind: "text", text: "That is all." },
]);

const pieces = () => Array.from(document.querySelectorAll(".answer-text")[0].children);
const count = () => document.getElementById("find-count")!.textContent;
const marks = () => Array.from(document.querySelectorAll("mark.find-hit"));

async function openAndSearch(query: string) {
  const view = render(<ChatLog turns={[TURN]} onOpenError={() => {}} />);
  await waitFor(() => expect(pieces().length).toBe(7));
  view.rerender(<ChatLog turns={[TURN]} onOpenError={() => {}} findKey={1} />);
  const input = screen.getByRole("textbox", { name: "Find in the chat" });
  await waitFor(() => expect(document.activeElement).toBe(input));
  fireEvent.change(input, { target: { value: query } });
  return input;
}

describe("the log's search", () => {
  it("finds a word in a piece without text, renders that piece, marks the hit and brings it into view", async () => {
    render(<ChatLog turns={[TURN]} onOpenError={() => {}} />);
    await waitFor(() => expect(pieces().length).toBe(7));
    expect(pieces()[5].className).toBe("piece-away");
    expect(pieces()[6].className).toBe("md");
    expect(document.body.textContent).not.toContain("Zanzibar");
    cleanup();

    await openAndSearch("zANZIBAR");
    expect(count()).toBe("1 of 1");
    const last = pieces()[5];
    expect(last.className).toBe("md");
    expect(last.querySelector("h2")?.textContent).toBe("Section 5");
    expect(marks().map((m) => m.textContent)).toEqual(["Zanzibar"]);
    expect(last.contains(marks()[0])).toBe(true);
    expect(revealed).toEqual([marks()[0]]);
    // The pieces the search did not visit still hold no text.
    expect(pieces().filter((p) => p.className === "piece-away")).toHaveLength(5);
  });

  it("goes round the hits with Enter and Shift+Enter, and with the buttons", async () => {
    const input = await openAndSearch("marker");
    const pieceOfMark = () => pieces().findIndex((p) => p.contains(marks()[0]));
    const seen: [string | null, number][] = [[count(), pieceOfMark()]];
    const press = (shiftKey: boolean) => {
      fireEvent.keyDown(input, { key: "Enter", shiftKey });
      seen.push([count(), pieceOfMark()]);
    };
    press(false);
    press(false);
    press(false); // round the end
    press(true); // and back
    fireEvent.click(screen.getByRole("button", { name: "Previous match" }));
    seen.push([count(), pieceOfMark()]);
    fireEvent.click(screen.getByRole("button", { name: "Next match" }));
    seen.push([count(), pieceOfMark()]);
    expect(seen).toEqual([
      ["1 of 3", 1],
      ["2 of 3", 3],
      ["3 of 3", 4],
      ["1 of 3", 1],
      ["3 of 3", 4],
      ["2 of 3", 3],
      ["3 of 3", 4],
    ]);
    expect(marks()).toHaveLength(1);
    // Each visit brought its mark into view.
    expect(revealed).toHaveLength(7);
    expect(revealed.at(-1)).toBe(marks()[0]);
  });

  it("says when nothing matches, and marks nothing", async () => {
    await openAndSearch("Timbuktu");
    expect(count()).toBe("No matches");
    expect(marks()).toEqual([]);
    expect(screen.getByRole("button", { name: "Next match" })).toHaveProperty("disabled", true);
    expect(revealed).toEqual([]);
  });

  it("searches what the log shows: a tool call's title as well as the answers", async () => {
    await openAndSearch("read the map");
    expect(count()).toBe("1 of 1");
    expect(marks().map((m) => m.textContent)).toEqual(["Read the map"]);
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: "that is" } });
    expect(count()).toBe("1 of 1");
    expect(marks().map((m) => m.textContent)).toEqual(["That is"]);
  });

  it("closes on Escape, its marks gone, and gives the keyboard back to what had it", async () => {
    const before = document.createElement("button");
    document.body.append(before);
    before.focus();
    const input = await openAndSearch("marker");
    expect(marks()).toHaveLength(1);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("search")).toBeNull();
    expect(marks()).toEqual([]);
    expect(document.activeElement).toBe(before);
    before.remove();
  });
});

describe("a hit marked in a formatted piece", () => {
  // Each text, and the occurrence of the word in it that is the hit (from 0): the mark shows the word where the
  // hit is, although the formatted text differs from the Markdown around it.
  it.each<[string, string, string, number]>([
    ["a paragraph's line", "First line.\nThe word is here, and the word again.", "word", 1],
    ["a list item's indented line", "- item\n  with a word\n  and a word", "word", 1],
    ["a fenced code block", "Run:\n\n```sh\necho word\necho word\n```\n", "word", 1],
    ["inline code", "Type `the word` then `word`.", "word", 1],
    ["text with escapes", "A \\*star\\* and a word, a word.", "word", 1],
    ["bold text", "Some **bold word** here and word.", "word", 0],
    ["a link's text", "See [the word](https://example.com/word) and word.", "word", 0],
  ])("in %s", (_, text, word, nth) => {
    const hit = { piece: 0, start: 0, end: word.length, nth, query: word, seq: 1 };
    render(<AnswerText text={text} onOpenError={() => {}} hit={hit} />);
    expect(marks().map((m) => m.textContent)).toEqual([word]);
    // The hit is the same occurrence in what is shown.
    const range = document.createRange();
    range.setStart(document.querySelector(".answer-text")!, 0);
    range.setEndBefore(marks()[0]);
    expect(range.toString().split(word).length - 1).toBe(nth);
    expect(revealed).toEqual([marks()[0]]);
  });

  it("in a plain piece of a block too long to format", async () => {
    // One line of three pieces: the hit lies in the middle one, which holds no text until then.
    const text = "x".repeat(20_000) + " needle " + "y".repeat(20_000);
    const start = text.indexOf("needle") - 16 * 1024;
    const hit = { piece: 1, start, end: start + 6, nth: 0, query: "needle", seq: 1 };
    render(<AnswerText text={text} onOpenError={() => {}} hit={hit} />);
    await waitFor(() => expect(marks().map((m) => m.textContent)).toEqual(["needle"]));
    const shown = Array.from(document.querySelector(".answer-text")!.children);
    expect(shown.map((p) => p.className)).toEqual(["piece-away", "md-plain md-inline", "md-plain md-inline"]);
    // The piece shows its text whole, the hit in it.
    expect(shown[1].textContent).toBe(text.slice(16 * 1024, 32 * 1024));
    expect(shown[1].contains(marks()[0])).toBe(true);
    expect(revealed).toEqual([marks()[0]]);
  });
});

describe("the search's count", () => {
  it("is read out after the reader's own search and steps, not as a streaming answer adds hits", () => {
    const streaming = (text: string) => endedTurn({ running: true, stopReason: null, items: [{ kind: "text", text }] });
    const view = render(<ChatLog turns={[streaming("The docs.")]} onOpenError={() => {}} findKey={0} />);
    view.rerender(<ChatLog turns={[streaming("The docs.")]} onOpenError={() => {}} findKey={1} />);
    const status = () => screen.getByRole("search").querySelector("[role='status']")?.textContent;
    fireEvent.change(screen.getByRole("textbox", { name: "Find in the chat" }), { target: { value: "docs" } });
    expect(status()).toBe("1 of 1");
    view.rerender(<ChatLog turns={[streaming("The docs. More docs.")]} onOpenError={() => {}} findKey={1} />);
    expect(count()).toBe("1 of 2");
    expect(status()).toBe("1 of 1");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Find in the chat" }), { key: "Enter" });
    expect(status()).toBe("2 of 2");
  });
});
