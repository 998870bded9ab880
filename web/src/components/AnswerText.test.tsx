// @vitest-environment jsdom
// A long answer in the log: a piece holds its text only once the reader has come near it, is formatted after that,
// and keeps both when the reader moves on; the piece still streaming is always shown formatted.
import { act, render, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerText, LogFollows, REVEAL_PER_FRAME } from "./AnswerText";
import { FakeObserver } from "../test/fakeIntersectionObserver";
import { allowForLongAnswers } from "../test/wholePage";

allowForLongAnswers();

// The page keeps one observer per scrolling element (here the document's) for as long as it lives: the observers
// stay known from one test to the next.
beforeEach(() => {
  vi.stubGlobal("IntersectionObserver", FakeObserver);
});
afterEach(() => vi.unstubAllGlobals());

// A heading and one paragraph longer than a piece's least size: each section is a piece of its own.
function section(k: number): string {
  return (
    `## Section ${k}\n\n` + `Some prose of section ${k} with a [link](https://example.com/${k}).\n`.repeat(70) + "\n"
  );
}

describe("a long answer's pieces", () => {
  it("hold their text once near, are formatted after, and keep both; the last one always is", async () => {
    const text = [0, 1, 2, 3].map(section).join("").trimEnd();
    const { container } = render(<AnswerText text={text} onOpenError={() => {}} />);
    const pieces = () => Array.from(container.querySelectorAll(".answer-text > div"));
    await waitFor(() => expect(pieces().length).toBe(4));
    const [first, second, third, last] = pieces();
    for (const away of [first, second, third]) {
      expect(away.className).toBe("piece-away");
      expect(away.textContent).toBe("");
      expect(parseInt((away as HTMLElement).style.height)).toBeGreaterThan(100);
    }
    expect(last.querySelector("h2")?.textContent).toBe("Section 3");

    act(() => FakeObserver.near(second));
    const shown = pieces()[1];
    expect(shown.textContent).toContain("Some prose of section 1");
    await waitFor(() => expect(pieces()[1].querySelector("h2")?.textContent).toBe("Section 1"));
    expect(pieces()[0].className).toBe("piece-away");
    expect(pieces()[2].className).toBe("piece-away");

    // Coming near again changes nothing: the piece stays formatted.
    act(() => FakeObserver.near(pieces()[1]));
    expect(pieces()[1].querySelector("h2")?.textContent).toBe("Section 1");
    expect(pieces()[1].querySelector("a")?.getAttribute("href")).toBe("https://example.com/1");
  });
});

describe("a long answer for assistive technologies", () => {
  it("names each piece without its text by a short label, and the pieces with theirs by their text", async () => {
    let text = "";
    for (let i = 0; text.length < 30_000; i++) text += `Paragraph ${i} says something of its own.\n\n`;
    text += "The last paragraph.";
    const { container } = render(<AnswerText text={text} onOpenError={() => {}} />);
    const pieces = () => Array.from(container.querySelectorAll(".answer-text > div"));
    await waitFor(() => expect(pieces().at(-1)?.className).toBe("md"));
    act(() => FakeObserver.near(pieces()[2]));
    await waitFor(() => expect(pieces()[2].className).toBe("md"));
    const away = pieces().filter((p) => p.className === "piece-away");
    expect(away.length).toBeGreaterThan(2);
    // A piece without its text holds none in the page, and is named by how much it holds.
    for (const p of away) expect(p.textContent).toBe("");
    const names = new Map<Element, string>();
    within(container).queryAllByRole("group", { name: (name, el) => (names.set(el, name), true) });
    for (const p of away) expect(names.get(p)).toMatch(/^Part of the answer, \d+ paragraphs$/);
    expect(pieces()[2].textContent).toContain("says something of its own.");
  });
});

// Pieces are formatted one a frame: on a busy machine that takes a while.

const frames = (n: number) =>
  new Promise<void>((done) => {
    const next = () => (--n < 0 ? done() : requestAnimationFrame(next));
    next();
  });

describe("an answer taken on a part a frame", () => {
  // Several parts of plain prose, in pieces of about 4 KiB.
  const paragraph = "Some prose that goes on and on about nothing at all in particular.\n".repeat(70) + "\n";
  const text = paragraph.repeat(Math.ceil((8 * REVEAL_PER_FRAME) / paragraph.length)) + "The end.";

  it("shows the pieces the following log passes only once it has stopped near them", async () => {
    const { container } = render(
      <LogFollows.Provider value={true}>
        <AnswerText text={text} onOpenError={() => {}} />
      </LogFollows.Provider>,
    );
    const pieces = () => Array.from(container.querySelectorAll(".answer-text > div"));
    const taking = () => container.querySelector(".answer-text[data-revealing]") !== null;
    expect(taking()).toBe(true);
    const [passed, stoppedAt] = [pieces()[2], pieces()[3]];
    act(() => {
      FakeObserver.near(passed);
      FakeObserver.near(stoppedAt);
    });
    act(() => FakeObserver.report(passed, false));
    await frames(3);
    expect(taking()).toBe(true);
    expect([passed.className, stoppedAt.className]).toEqual(["piece-away", "piece-away"]);

    await waitFor(() => expect(taking()).toBe(false));
    await waitFor(() => expect(pieces()[3].className).toBe("md"));
    expect(pieces()[2].className).toBe("piece-away");
  });

  it("keeps what it has cut and shown when a render is given an earlier state of its text", async () => {
    // The text in parts of 32 KiB, as a stream grows it: cutting all of it takes several frames.
    const parts: string[] = [];
    for (let at = 0; at < text.length; at += 32 * 1024) parts.push(text.slice(at, at + 32 * 1024));
    const props = (count: number) => ({ text: parts.slice(0, count).join(""), grown: { parts, count } });
    const view = render(<AnswerText {...props(parts.length)} onOpenError={() => {}} />);
    const pieces = () => view.container.querySelectorAll(".answer-text > div").length;
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull());
    const whole = pieces();
    const counts: number[] = [];
    for (const count of [parts.length - 1, parts.length - 3, parts.length]) {
      view.rerender(<AnswerText {...props(count)} onOpenError={() => {}} />);
      for (let k = 0; k < 3; k++) {
        await act(() => frames(1));
        counts.push(pieces());
      }
    }
    expect(counts).toEqual(counts.map(() => whole));
    expect(view.container.textContent).toContain("The end.");
  });

  it("shows a piece near the view while it is still taken on when the log does not follow", async () => {
    const { container } = render(<AnswerText text={text} onOpenError={() => {}} />);
    const pieces = () => Array.from(container.querySelectorAll(".answer-text > div"));
    act(() => FakeObserver.near(pieces()[3]));
    await waitFor(() => expect(pieces()[3].className).not.toBe("piece-away"));
    expect(container.querySelector(".answer-text[data-revealing]")).not.toBeNull();
  });
});

// Renders the answer and brings every piece near, then waits until each is formatted.
async function shownWhole(text: string, done = (piece: Element) => piece.className === "md") {
  const view = render(<AnswerText text={text} onOpenError={() => {}} />);
  const pieces = () => Array.from(view.container.querySelectorAll(".answer-text > div"));
  await waitFor(() => expect(pieces().at(-1)?.className).toBe("md"));
  act(() => pieces().forEach((p) => FakeObserver.near(p)));
  await waitFor(() => expect(pieces().every(done)).toBe(true));
  return { ...view, pieces };
}

const FOOTNOTED =
  "Read [the docs][1] first.[^note] Then the rest.[^more]\n\n" +
  [1, 2, 3, 4, 5].map(section).join("") +
  "[1]: https://example.com/docs\n\n" +
  "[^more]: The [docs][1] again.\n" +
  "[^note]: A footnote defined at the end,\n    over two lines.\n";

describe("Markdown across pieces", () => {
  it("gives a piece the link and footnote defined in another, and shows the footnotes once, at the end", async () => {
    const text = FOOTNOTED;
    expect(text.length).toBeGreaterThan(20 * 1024);
    const { container, pieces } = await shownWhole(text);
    expect(pieces().length).toBeGreaterThan(2);

    const first = pieces()[0];
    expect(first.textContent).not.toContain("[the docs]");
    expect(first.textContent).not.toContain("[^note]");
    expect(first.querySelector("a[href='https://example.com/docs']")?.textContent).toBe("the docs");
    expect(Array.from(first.querySelectorAll("a.note-ref")).map((a) => a.textContent)).toEqual(["1", "2"]);
    // No piece lists footnotes of its own; the answer lists them, in the order referred to.
    expect(container.querySelectorAll("section")).toHaveLength(1);
    const notes = Array.from(container.querySelectorAll<HTMLLIElement>(".notes li"));
    expect(notes.map((li) => [li.value, li.textContent?.trim()])).toEqual([
      [1, "A footnote defined at the end,\nover two lines."],
      [2, "The docs again."],
    ]);
    expect(notes[1].querySelector("a")?.getAttribute("href")).toBe("https://example.com/docs");
    expect(container.textContent).not.toContain("[^");
  });

  it("shows an answer taken on a part at a time as it shows the same text given whole", async () => {
    const text = FOOTNOTED + "```\n" + "code\n\n".repeat(2000) + "```\n\nThe end.";
    const whole = await shownWhole(text);
    // A piece that was an empty block of its estimated height keeps an empty style attribute.
    const shown = (el: Element) => el.innerHTML.replaceAll(' style=""', "");
    const expected = shown(whole.container);
    whole.unmount();
    // Parts cut anywhere: within a footnote's reference, a line, the fence's marker, a code block's blank line.
    const cuts = [12, 27, 30, 4100, 9000, 9001, text.indexOf("```") + 2, text.length - 2000, text.length - 5];
    const parts = [0, ...cuts].map((from, i) => text.slice(from, [...cuts, text.length][i]));
    const props = (count: number) => ({ text: parts.slice(0, count).join(""), grown: { parts, count } });
    const view = render(<AnswerText {...props(1)} onOpenError={() => {}} />);
    for (let count = 2; count <= parts.length; count++) {
      view.rerender(<AnswerText {...props(count)} onOpenError={() => {}} />);
      await act(() => frames(1));
    }
    const pieces = () => Array.from(view.container.querySelectorAll(".answer-text > div"));
    await waitFor(() => expect(view.container.querySelector(".answer-text[data-revealing]")).toBeNull());
    act(() => pieces().forEach((p) => FakeObserver.near(p)));
    await waitFor(() => expect(pieces().every((p) => p.className === "md")).toBe(true));
    expect(shown(view.container)).toBe(expected);
  });

  it("keeps a fence in a nested list one code block across its blank line, and copies all of it", async () => {
    const commands = "make\n\nmake install\n".repeat(300);
    const indented = commands.replace(/^(?=.)/gm, "      ");
    const text =
      "Steps:\n\n- Build it:\n\n  1. Run:\n\n      ```sh\n" +
      indented +
      "      ```\n\n  2. Check.\n\n" +
      [1, 2].map(section).join("");
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const { container } = await shownWhole(text);
    const blocks = container.querySelectorAll("pre");
    expect(blocks).toHaveLength(1);
    expect(container.textContent).not.toContain("```");
    act(() => (container.querySelector("[data-testid=code-copy]") as HTMLButtonElement).click());
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(commands));
  });

  it("shows a line cut between plain pieces without a break", async () => {
    const line = "word ".repeat(8000); // 40,000 characters: cut within the line
    const { pieces } = await shownWhole(
      "Intro\n\n" + line + "\n\nEnd",
      (p) => p.className === "md" || p.classList.contains("md-inline"),
    );
    const plain = pieces().filter((p) => p.classList.contains("md-plain"));
    expect(plain.length).toBeGreaterThan(1);
    for (const p of plain) expect(p.classList.contains("md-inline")).toBe(true);
    expect(plain.map((p) => p.textContent).join("")).toBe(line + "\n\n");
  });
});

describe("a short answer's Markdown", () => {
  it("keeps single line breaks, draws a quote as a quote, and leaves code's lines to the code", async () => {
    const text =
      "Dear Ada,\nthanks for the **list**\r\nof files.\n\n> the quoted\n> words\n\n```\nls\npwd\n```\n\nEnd `a`";
    const { container } = render(<AnswerText text={text} onOpenError={() => {}} />);
    await waitFor(() => expect(container.querySelector(".md blockquote")).not.toBeNull());
    const first = container.querySelector(".md p")!;
    expect(first.innerHTML).toBe("Dear Ada,<br>\nthanks for the <strong>list</strong><br>\nof files.");
    expect(container.querySelector(".md blockquote")!.innerHTML).toBe("\n<p>the quoted<br>\nwords</p>\n");
    expect(container.querySelector(".md pre code")!.textContent).toBe("ls\npwd\n");
    expect(container.querySelector(".md pre br")).toBeNull();
    expect(container.querySelectorAll(".md p")[2].textContent).toBe("End a");
  });
});
