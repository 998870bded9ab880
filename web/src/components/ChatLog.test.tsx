// @vitest-environment jsdom
// The answer's "Copy" against a fake bridge: offered once the turn has finished, outside the answer's own text, and
// copying the agent's words as they came (the Markdown source); and what the agent sent besides text, each on a line.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Turn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { withFakeBridge } from "../test/bridgeFixture";
import { endedTurn } from "../test/turns";

const { bridge } = withFakeBridge();
let errors: string[];

beforeEach(() => {
  errors = [];
});
const ANSWER = "# Plan\n\n- **one**\n- two";

function turn(fields: Partial<Turn>): Turn {
  return endedTurn({ prompt: "Plan it", items: [{ kind: "text", text: ANSWER }], ...fields });
}

const show = (t: Turn) => render(<ChatLog turns={[t]} onOpenError={(e) => errors.push(e)} />);

describe("the answer's Copy", () => {
  it("copies the whole answer's Markdown, and leaves the answer's text the agent's alone", async () => {
    bridge.answer("write_clipboard", null);
    const tool = { kind: "tool" as const, call: { id: "t1", title: "Read file", status: "completed" } };
    show(turn({ items: [{ kind: "text", text: "# Plan\n\n" }, tool, { kind: "text", text: "- **one**\n- two" }] }));
    expect(screen.getByTestId("agent-answer").textContent).not.toMatch(/Copy/);
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy" }));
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
    await waitFor(() => expect(shownLength()).toBe(long.length), { timeout: 50_000 });
    expect(
      pieces()
        .map((p) => p.textContent)
        .join(""),
    ).toBe(long);
    expect(Math.max(...pieces().map((p) => p.textContent.length))).toBeLessThanOrEqual(16 * 1024);
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy" }));
    await waitFor(() =>
      expect(within(screen.getByTestId("turn-actions")).getByRole("button").textContent).toBe("Copied"),
    );
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: long }]);
  }, 60_000);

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
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy" }));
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

  it.each<[string, number | null, boolean]>([
    // The log's own scroll to its end is told a frame later, once more of the answer is shown below.
    ["follows on when its own scroll is told after the answer grew", null, false],
    ["stops and offers the jump once the reader scrolled up", 300, true],
  ])("%s", (_, readerAt, jump) => {
    const view = show(turn({ items: [{ kind: "text", text: "first" }] }));
    const log = document.getElementById("chat-log")!;
    layout(log, 600);
    view.rerender(
      <ChatLog turns={[turn({ items: [{ kind: "text", text: "first and more" }] })]} onOpenError={() => {}} />,
    );
    expect(log.scrollTop).toBe(600);
    layout(log, 5000);
    if (readerAt !== null) log.scrollTop = readerAt;
    fireEvent.scroll(log);
    expect(log.scrollTop).toBe(readerAt ?? 5000);
    expect(document.getElementById("chat-jump") !== null).toBe(jump);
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
