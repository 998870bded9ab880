// @vitest-environment jsdom
// The answer's "Copy" against a fake bridge: offered once the turn has finished, outside the answer's own text, and
// copying the agent's words as they came (the Markdown source); and what the agent sent besides text, each on a line.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Turn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { withFakeBridge } from "../test/bridgeFixture";
import { FakeResizeObserver } from "../test/fakeResizeObserver";
import { endedTurn } from "../test/turns";
import { HEAVY_TEST_TIMEOUT_MS, HEAVY_WAIT } from "../test/wholePage";
import { wholeText } from "../state/failureText";

const { bridge } = withFakeBridge();
let errors: string[];

beforeEach(() => {
  errors = [];
});
const ANSWER = "# Plan\n\n- **one**\n- two";

function turn(fields: Partial<Turn>): Turn {
  return endedTurn({ prompt: "Plan it", items: [{ kind: "text", text: ANSWER }], ...fields });
}

const show = (t: Turn) => render(<ChatLog turns={[t]} onOpenError={(e) => errors.push(wholeText(e))} />);

describe("the answer's Copy", { timeout: HEAVY_TEST_TIMEOUT_MS }, () => {
  it("copies the whole answer's Markdown, and leaves the answer's text the agent's alone", async () => {
    bridge.answer("write_clipboard", null);
    const tool = { kind: "tool" as const, call: { id: "t1", title: "Read file", status: "completed" } };
    show(turn({ items: [{ kind: "text", text: "# Plan\n\n" }, tool, { kind: "text", text: "- **one**\n- two" }] }));
    expect(screen.getByTestId("agent-answer").textContent).not.toMatch(/Copy/);
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy answer" }));
    await waitFor(() =>
      expect(within(screen.getByTestId("turn-actions")).getByRole("button").textContent).toBe("Copied"),
    );
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: ANSWER }]);
    expect(errors).toEqual([]);
  });

  it("shows a 10 MB answer complete and in order, in pieces of at most 16 KiB, and copies all of it", async () => {
    bridge.answer("write_clipboard", null);
    let long = "";
    for (let i = 0; long.length < 10_000_000; i++) long += `Line ${i} of a long answer.\n` + (i % 50 === 0 ? "\n" : "");
    long += "x".repeat(40_000); // one line longer than a piece
    show(turn({ items: [{ kind: "text", text: long }] }));
    // It is shown a part a frame.
    const pieces = () => Array.from(screen.getByTestId("agent-answer").querySelectorAll(".answer-text > div"));
    expect(pieces().length).toBeGreaterThan(0);
    expect(
      long.startsWith(
        pieces()
          .map((p) => p.textContent)
          .join(""),
      ),
    ).toBe(true);
    const shownLength = () => pieces().reduce((n, p) => n + (p.textContent?.length ?? 0), 0);
    await waitFor(() => expect(shownLength()).toBe(long.length), HEAVY_WAIT);
    expect(
      pieces()
        .map((p) => p.textContent)
        .join(""),
    ).toBe(long);
    expect(Math.max(...pieces().map((p) => p.textContent.length))).toBeLessThanOrEqual(16 * 1024);
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy answer" }));
    await waitFor(() =>
      expect(within(screen.getByTestId("turn-actions")).getByRole("button").textContent).toBe("Copied"),
    );
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: long }]);
  });

  it.each<[string, Partial<Turn>]>([
    ["while the answer is streaming", { running: true, stopReason: null }],
    ["for a turn without words", { items: [{ kind: "thought", text: "hmm" }] }],
  ])("is not offered %s", (_, fields) => {
    show(turn(fields));
    expect(screen.queryByTestId("turn-actions")).toBeNull();
  });

  it("says why a copy failed", async () => {
    bridge.fail("write_clipboard", "clipboard set_text failed: Unknown error while interacting with the clipboard");
    show(turn({}));
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy answer" }));
    await waitFor(() =>
      expect(errors).toEqual([
        "Could not copy the answer: clipboard set_text failed: Unknown error while interacting with the clipboard",
      ]),
    );
  });
});

describe("content other than the answer's text", () => {
  const items: Turn["items"] = [
    { kind: "text", text: "Here it is" },
    { kind: "content", part: { kind: "image", mimeType: "image/png" } },
    { kind: "content", part: { kind: "link", uri: "https://example.com/r.pdf", name: "The report" } },
    { kind: "content", part: { kind: "link", uri: "file:///work/my%20notes.md", name: "my notes.md" } },
    { kind: "content", part: { kind: "resource", uri: "file:///work/n.md", mimeType: "text/markdown" } },
    {
      kind: "tool",
      call: {
        id: "t1",
        title: "Edit notes",
        status: "completed",
        content: [
          { kind: "text", text: "Wrote 2 lines" },
          { kind: "diff", path: "/work/notes.md" },
        ],
        locations: [
          { path: "/work/notes.md", line: 3 },
          { path: "/work/todo.md", line: null },
        ],
      },
    },
  ];
  const lines = (testId: string) => screen.getAllByTestId(testId).map((e) => e.textContent);

  it("names each piece on a line of its own, and shows a tool call's output and places", () => {
    show(turn({ items }));
    expect(lines("content-part")).toEqual([
      "Image (image/png)",
      "The report",
      "my notes.md OpenShow in folder",
      "Embedded file n.md (text/markdown)",
    ]);
    expect(lines("tool-content")).toEqual(["Wrote 2 lines", "notes.md changed"]);
    expect(lines("tool-location")).toEqual(["/work/notes.md, line 3", "/work/todo.md"]);
    expect(screen.getByTestId("agent-answer").querySelector("img")).toBeNull();
  });

  it("opens a web link through the opener and a file on this computer with its program", async () => {
    bridge.answer("plugin:opener|open_url", null).answer("shell_open_path", "");
    show(turn({ items }));
    fireEvent.click(screen.getByRole("link", { name: "The report" }));
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/r.pdf" }]);
    const file = screen.getAllByTestId("content-part")[2];
    fireEvent.click(within(file).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(bridge.callsOf("shell_open_path")).toEqual([{ path: "/work/my notes.md" }]));
  });

  it("says why a link did not open", async () => {
    bridge.fail("plugin:opener|open_url", "Launcher xdg-open failed with no handler");
    show(turn({ items }));
    fireEvent.click(screen.getByRole("link", { name: "The report" }));
    await waitFor(() =>
      expect(errors).toEqual(["Could not open https://example.com/r.pdf: Launcher xdg-open failed with no handler"]),
    );
  });
});

describe("the log at the end of a long answer", () => {
  // jsdom lays nothing out: the log's sizes are set by the test.
  function layout(el: HTMLElement, scrollHeight: number) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, value: scrollHeight });
    Object.defineProperty(el, "clientHeight", { configurable: true, value: 100 });
  }
  const grown = (text: string) => (
    <ChatLog turns={[turn({ items: [{ kind: "text", text } as const] })]} onOpenError={() => {}} />
  );

  // What happened between the log's own scroll to its end (at 500 of 600) and the scroll event: what the reader did
  // (nothing, the wheel, a scrolling key outside any field, a press on the scroll bar, a key typed in a field), the
  // content's height when the event is told, and where the log's position then is (null: where the log put it).
  it.each<[string, ((log: HTMLElement) => void) | null, number, number | null, boolean]>([
    ["follows on when its own scroll is told after the answer grew", null, 5000, null, false],
    // A piece that took its text came out shorter than its estimate: the engine clamped the position, then the
    // answer grew again before the event was told.
    ["follows on when the engine moved the position as the content changed height", null, 5000, 380, false],
    [
      "stops and offers the jump once the reader scrolled up with the wheel",
      (l) => fireEvent.wheel(l),
      5000,
      300,
      true,
    ],
    ["the same with PageUp", () => fireEvent.keyDown(document.body, { key: "PageUp" }), 5000, 300, true],
    ["the same by the scroll bar", (l) => fireEvent.mouseDown(l), 5000, 300, true],
    // Nothing grew and nothing told why the position moved: only the reader moves it then.
    ["the same when the content kept its height", null, 600, 300, true],
  ])("%s", (_, reader, height, at, jump) => {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    expect(log.scrollTop).toBe(600);
    reader?.(log);
    layout(log, height);
    if (at !== null) log.scrollTop = at;
    fireEvent.scroll(log);
    expect(log.scrollTop).toBe(at !== null && jump ? at : height);
    expect(document.getElementById("chat-jump") !== null).toBe(jump);
  });

  it("does not undo the reader's scroll for output that arrives before it is told, nor stops for a key in a field", () => {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    // A space typed in the message box scrolls nothing: output that comes is followed.
    const field = document.createElement("textarea");
    document.body.append(field);
    fireEvent.keyDown(field, { key: " " });
    layout(log, 900);
    view.rerender(grown("first and more and more"));
    expect(log.scrollTop).toBe(900);
    // The wheel: the output that arrives before the scroll is told leaves the reader's place alone.
    fireEvent.wheel(log);
    log.scrollTop = 400;
    layout(log, 1200);
    view.rerender(grown("first and more and more and more"));
    expect(log.scrollTop).toBe(400);
    fireEvent.scroll(log);
    expect(document.getElementById("chat-jump")).not.toBeNull();
    field.remove();
  });

  // A log that followed an answer until the reader scrolled it up with the wheel to at.
  function scrolledUpTo(at: number) {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    fireEvent.wheel(log);
    log.scrollTop = at;
    fireEvent.scroll(log);
    return { view, log };
  }

  // The engine scrolls to an edge smoothly, a step a frame; the log goes there at its first step, so that nothing
  // on the way (the place kept as pieces above change height, which ends the engine's scroll) leaves it short. The
  // key is pressed where the reader's keyboard is (the page, after a click in the log's text: its body); the log then
  // moves by the engine's step.
  it.each<[string, string, object, "body" | "button", number, number, boolean]>([
    ["Home takes the log to its top", "Home", {}, "body", 150, 0, true],
    ["so does Ctrl+Home", "Home", { ctrlKey: true }, "body", 150, 0, true],
    ["End takes it to its end, which it follows again", "End", {}, "body", 450, 900, false],
    ["Shift+Home selects: the engine's step stays", "Home", { shiftKey: true }, "body", 150, 150, true],
    // A scroll of the log's own after a Home meant for something else: neither toward the top nor taken there.
    ["a Home on a button outside the log leaves it", "Home", {}, "button", 150, 150, true],
    ["a move the other way is no Home's", "Home", {}, "body", 450, 450, true],
  ])("%s", (_, key, mods, on, step, landed, jump) => {
    // The reader has scrolled up to the middle; more came below.
    const { view, log } = scrolledUpTo(300);
    layout(log, 900);
    view.rerender(grown("first and more and more"));
    const button = document.createElement("button");
    document.body.append(button);
    fireEvent.keyDown(on === "body" ? document.body : button, { key, ...mods });
    log.scrollTop = step;
    fireEvent.scroll(log);
    expect(log.scrollTop).toBe(landed);
    expect(document.getElementById("chat-jump") !== null).toBe(jump);
    // A later scroll is the engine's or the reader's own again.
    fireEvent.wheel(log);
    log.scrollTop = 200;
    fireEvent.scroll(log);
    expect(log.scrollTop).toBe(200);
    button.remove();
  });

  it("leaves a scroll after a Home that scrolled nothing alone", async () => {
    vi.useFakeTimers();
    const { log } = scrolledUpTo(0);
    fireEvent.keyDown(document.body, { key: "Home" }); // at the top already: no scroll is told
    await act(() => vi.advanceTimersByTimeAsync(1000)); // the key's frames pass
    vi.useRealTimers();
    log.scrollTop = 250; // moved by the page (a search hit brought into view)
    fireEvent.scroll(log);
    expect(log.scrollTop).toBe(250);
  });

  it("follows the output it held back once a wheel that scrolled nothing has lapsed", async () => {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    fireEvent.wheel(log); // at the end already: nothing scrolls, no event is told
    layout(log, 900);
    view.rerender(grown("first and more and more"));
    expect(log.scrollTop).toBe(600);
    await waitFor(() => expect(log.scrollTop).toBe(900));
    expect(document.getElementById("chat-jump")).toBeNull();
  });
});

describe("the log while its box or its content changes", () => {
  function layout(el: HTMLElement, scrollHeight: number, clientHeight = 100) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, value: scrollHeight });
    Object.defineProperty(el, "clientHeight", { configurable: true, value: clientHeight });
  }
  const grown = (text: string) => (
    <ChatLog turns={[turn({ items: [{ kind: "text", text } as const] })]} onOpenError={() => {}} />
  );
  beforeEach(() => {
    FakeResizeObserver.all = [];
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // A failure line or the attachments shown below the log make it shorter: its end ("Done." and the Copy) would
  // go out of view below.
  it.each([
    ["follows its end when the log gets shorter", false],
    ["keeps the reader's place when they had scrolled up", true],
  ])("%s", (_, scrolledUp) => {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    // The engine holds the position at the log's end.
    log.scrollTop = 500;
    fireEvent.scroll(log);
    if (scrolledUp) {
      fireEvent.wheel(log);
      log.scrollTop = 300;
      fireEvent.scroll(log);
    }
    layout(log, 600, 60);
    act(() => FakeResizeObserver.resized(log));
    expect(log.scrollTop).toBe(scrolledUp ? 300 : 600);
    expect(document.getElementById("chat-jump") !== null).toBe(scrolledUp);
  });

  // One wheel notch up from the end while the answer still grows: the engine scrolls it smoothly, a step a frame;
  // the first step lands 1 px from the end, the others come after the content changed.
  it("leaves a wheel notch up where it took the log, its later steps the reader's too", async () => {
    vi.useFakeTimers();
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(grown("first and more"));
    log.scrollTop = 500;
    fireEvent.scroll(log);

    fireEvent.wheel(log);
    log.scrollTop = 499;
    fireEvent.scroll(log);
    layout(log, 700);
    view.rerender(grown("first and more and more"));
    act(() => FakeResizeObserver.resized(log.firstElementChild!));
    expect(log.scrollTop).toBe(499);
    for (const step of [470, 440, 420]) {
      await act(() => vi.advanceTimersByTimeAsync(16)); // a frame
      log.scrollTop = step;
      fireEvent.scroll(log);
      layout(log, 700 + (500 - step));
      act(() => FakeResizeObserver.resized(log.firstElementChild!));
      expect(log.scrollTop).toBe(step);
    }
    // Once the wheel's frames have passed the log stays where the reader left it, and offers the jump.
    await act(() => vi.advanceTimersByTimeAsync(1000));
    vi.useRealTimers();
    expect(log.scrollTop).toBe(420);
    expect(document.getElementById("chat-jump")).not.toBeNull();
  });
});

describe("a tool call's status", () => {
  it.each([
    ["pending", "Waiting"],
    ["in_progress", "Running"],
    ["completed", "Done"],
    ["failed", "Failed"],
    ["awaiting_input", "awaiting input"],
  ])("%s reads %j", (status, words) => {
    show(turn({ items: [{ kind: "tool", call: { id: "t1", title: "Read file", status } }] }));
    const call = screen.getByTestId("tool-call");
    expect(call.querySelector(".tool-status")?.textContent).toBe(words);
    expect(call.dataset.status).toBe(status);
  });
});
