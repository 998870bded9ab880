// @vitest-environment jsdom
// For the end-to-end tests, with their lines on: once the last turn has ended, the log's watcher says whether the turn's end
// line and its answer's Copy are inside its visible box, once the layout has settled and again whenever that changes
// as the log scrolls; with the lines off it works out nothing.
import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Turn } from "../state/chat";
import { withFakeBridge } from "../test/bridgeFixture";
import { ChatLog } from "../components/ChatLog";
import { watchChatLogEnd } from "./chatLogObserver";
import { endedTurn } from "../test/turns";
import { allowForLongAnswers } from "../test/wholePage";
import { failed } from "../state/failureText";

allowForLongAnswers();

const { log } = withFakeBridge();

function turn(fields: Partial<Turn>): Turn {
  return endedTurn({ items: [{ kind: "text", text: "The answer." }], ...fields });
}

// Where the log's box is and where its end line and Copy lie, in the window: the log shows 0 to 400.
let endTop: number;
let copyTop: number;
let measured: Element[];
let unwatch: () => void;
beforeEach(() => {
  vi.useFakeTimers();
  endTop = 300;
  copyTop = 250;
  measured = [];
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    measured.push(this);
    const at = (top: number, height: number) => ({ top, bottom: top + height, height }) as DOMRect;
    if (this.id === "chat-log") return at(0, 400);
    if (this.matches("[data-testid='stop-reason'], [data-testid='turn-error']")) return at(endTop, 20);
    if (this.closest("[data-testid='turn-actions']")) return at(copyTop, 30);
    return at(0, 0);
  });
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
  unwatch = watchChatLogEnd();
});
afterEach(() => {
  unwatch();
  vi.useRealTimers();
  (globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ = true;
});

const lines = () => log.filter((l) => l.startsWith("E2E log-end"));
// Frames go by (the window draws none here: the page's fallback timer stands in), and what the page changed is
// told to the watcher.
async function frames(n: number): Promise<void> {
  await act(async () => {
    await Promise.resolve();
    vi.advanceTimersByTime(300 * n);
  });
}

describe("the log's end, for the end-to-end tests", () => {
  it("is said once the turn has ended and again each time it comes into view or leaves it", async () => {
    const view = render(<ChatLog turns={[turn({ running: true, stopReason: null })]} onOpenError={() => {}} />);
    await frames(3);
    expect(lines()).toEqual([]);

    view.rerender(<ChatLog turns={[turn({})]} onOpenError={() => {}} />);
    await frames(3);
    expect(lines()).toEqual(["E2E log-end shown"]);

    const scrolled = async (end: number, copy: number) => {
      endTop = end;
      copyTop = copy;
      fireEvent.scroll(document.getElementById("chat-log")!);
      await frames(1);
    };
    await scrolled(300, 250); // no change: nothing said
    await scrolled(500, 450); // both below the box
    await scrolled(380, 390); // the end line in, Copy's bottom below
    await scrolled(380, 350);
    await scrolled(380, -10); // Copy above the box
    expect(lines()).toEqual(["E2E log-end shown", "E2E log-end hidden", "E2E log-end shown", "E2E log-end hidden"]);
  });

  it("is said only once a long answer is shown whole, not while its parts are still being added", async () => {
    const text = "A line of the long answer.\n\n".repeat(120_000); // 3.4 MB: several frames' share
    render(<ChatLog turns={[turn({ items: [{ kind: "text", text }] })]} onOpenError={() => {}} />);
    await frames(2);
    expect(document.querySelector(".answer-text[data-revealing]")).not.toBeNull();
    expect(lines()).toEqual([]);
    // Meanwhile the turn shows how far its answer is shown, not its end over what is not drawn yet.
    expect(document.querySelector("[data-testid='answer-showing']")?.textContent).toMatch(/^Showing the answer… \d+%$/);
    expect(document.querySelector("[data-testid='stop-reason'], [data-testid='turn-actions']")).toBeNull();
    for (let i = 0; i < 40; i++) await frames(1);
    expect(document.querySelector(".answer-text[data-revealing]")).toBeNull();
    expect(document.querySelector("[data-testid='answer-showing']")).toBeNull();
    expect(lines()).toEqual(["E2E log-end shown"]);
  });

  it("takes the failed line for a turn that ended in a failure", async () => {
    render(
      <ChatLog
        turns={[turn({ stopReason: null, error: failed(null, "The agent stopped.") })]}
        onOpenError={() => {}}
      />,
    );
    endTop = 420;
    await frames(3);
    expect(lines()).toEqual(["E2E log-end hidden"]);
  });

  it("works out nothing with the lines off", async () => {
    (globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ = false;
    unwatch();
    unwatch = watchChatLogEnd();
    render(<ChatLog turns={[turn({})]} onOpenError={() => {}} />);
    await frames(3);
    fireEvent.scroll(document.getElementById("chat-log")!);
    await frames(3);
    expect(lines()).toEqual([]);
    expect(measured.filter((el) => el.matches("[data-testid='stop-reason'], #chat-log"))).toEqual([]);
  });
});
