// @vitest-environment jsdom
// Copying a selection of the log that holds pieces of a long answer the reader has not come near (they hold no text).
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Turn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { allowForLongAnswers } from "../test/wholePage";

allowForLongAnswers();

// Nothing ever comes near: every piece but the last stays without its text.
class NeverNear {
  observe() {}
  unobserve() {}
  disconnect() {}
}
beforeEach(() => vi.stubGlobal("IntersectionObserver", NeverNear));
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function turn(id: string, prompt: string, text: string): Turn {
  return {
    id,
    prompt,
    attachments: [],
    items: [{ kind: "text", text }],
    running: false,
    cancelling: false,
    stopReason: "end_turn",
    error: null,
    plan: null,
  };
}

// Copies the document's selection as the view does on Ctrl+C: answers what went to the clipboard, or null when the
// page left the copy to the view.
function copy(): string | null {
  let copied: string | null = null;
  const ev = new Event("copy", { bubbles: true, cancelable: true });
  Object.defineProperty(ev, "clipboardData", { value: { setData: (_: string, text: string) => (copied = text) } });
  document.body.dispatchEvent(ev);
  return ev.defaultPrevented ? copied : null;
}

function select(from: Node, fromOffset: number, to: Node, toOffset: number) {
  const range = document.createRange();
  range.setStart(from, fromOffset);
  range.setEnd(to, toOffset);
  const selection = document.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(range);
}

let long = "";
for (let i = 0; long.length < 1_400_000; i++)
  long += `## Section ${i}\n\n` + `Words of section ${i}.\n`.repeat(40) + "\n";
long += "The end.";

describe("copying a selection of the log", () => {
  it("gives the whole text of a long answer selected whole, pieces without text included", async () => {
    const { container } = render(
      <ChatLog
        turns={[turn("t1", "Write it all", long), turn("t2", "And a short one", "Short.")]}
        onOpenError={() => {}}
      />,
    );
    const log = container.querySelector("#chat-log")!;
    await waitFor(() => expect(log.textContent).toContain("The end."));
    expect(log.querySelectorAll(".piece-away").length).toBeGreaterThan(100);

    select(log, 0, log, log.childNodes.length);
    const all = copy();
    expect(all).not.toBeNull();
    expect(all).toContain(long);
    expect(all!.indexOf("Write it all")).toBeLessThan(all!.indexOf(long));
    expect(all!.indexOf("And a short one")).toBeGreaterThan(all!.indexOf(long) + long.length - 1);
    expect(all).toContain("Short.");
    expect(all).not.toContain("Copy"); // the buttons are no text of the log

    // From the middle of the prompt to the middle of the last piece: the pieces in between whole.
    const prompt = log.querySelector("[data-testid=user-message]")!.firstChild!;
    const lastText = Array.from(log.querySelectorAll("article")[0].querySelectorAll(".answer-text > .md p")).at(
      -1,
    )!.firstChild!;
    select(prompt, 6, lastText, 3);
    const part = copy()!;
    expect(part.startsWith("it all\n## Section 0\n")).toBe(true);
    expect(part).toContain(long.slice(0, long.lastIndexOf("## Section")));
    expect(part.endsWith("The")).toBe(true);
  });

  it("leaves a selection of text that is all shown to the view", async () => {
    const { container } = render(<ChatLog turns={[turn("t1", "Hi", "Hello there.")]} onOpenError={() => {}} />);
    const log = container.querySelector("#chat-log")!;
    await waitFor(() => expect(log.textContent).toContain("Hello there."));
    select(log, 0, log, log.childNodes.length);
    expect(copy()).toBeNull();
  });
});
