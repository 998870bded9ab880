// @vitest-environment jsdom
// For the end-to-end tests, with their lines on: once the last turn has ended, the log says whether the turn's end
// line and its answer's Copy are inside its visible box, once the layout has settled and again whenever that changes
// as the log scrolls; with the lines off it works out nothing.
import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Turn } from "../state/chat";
import { withFakeBridge } from "../test/bridgeFixture";
import { ChatLog } from "./ChatLog";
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
});
afterEach(() => {
  vi.useRealTimers();
  (globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ = true;
});

const lines = () => log.filter((l) => l.startsWith("E2E log-end"));
// Frames go by (the window draws none here: the page's fallback timer stands in).
function frames(n: number): void {
  // act() runs a callback that returns nothing at once.
  void act(() => {
    vi.advanceTimersByTime(300 * n);
  });
}

describe("the log's end, for the end-to-end tests", () => {
  it("is said once the turn has ended and again each time it comes into view or leaves it", () => {
    const view = render(<ChatLog turns={[turn({ running: true, stopReason: null })]} onOpenError={() => {}} />);
    frames(3);
    expect(lines()).toEqual([]);

    view.rerender(<ChatLog turns={[turn({})]} onOpenError={() => {}} />);
    frames(3);
    expect(lines()).toEqual(["E2E log-end shown"]);

    const scrolled = (end: number, copy: number) => {
      endTop = end;
      copyTop = copy;
      fireEvent.scroll(document.getElementById("chat-log")!);
      frames(1);
    };
    scrolled(300, 250); // no change: nothing said
    scrolled(500, 450); // both below the box
    scrolled(380, 390); // the end line in, Copy's bottom below
    scrolled(380, 350);
    scrolled(380, -10); // Copy above the box
    expect(lines()).toEqual(["E2E log-end shown", "E2E log-end hidden", "E2E log-end shown", "E2E log-end hidden"]);
  });

  it("is said only once a long answer is shown whole, not while its parts are still being added", () => {
    const text = "A line of the long answer.\n\n".repeat(120_000); // 3.4 MB: several frames' share
    render(<ChatLog turns={[turn({ items: [{ kind: "text", text }] })]} onOpenError={() => {}} />);
    frames(2);
    expect(document.querySelector(".answer-text[data-revealing]")).not.toBeNull();
    expect(lines()).toEqual([]);
    for (let i = 0; i < 40; i++) frames(1);
    expect(document.querySelector(".answer-text[data-revealing]")).toBeNull();
    expect(lines()).toEqual(["E2E log-end shown"]);
  });

  it("takes the failed line for a turn that ended in a failure", () => {
    render(
      <ChatLog
        turns={[turn({ stopReason: null, error: failed(null, "The agent stopped.") })]}
        onOpenError={() => {}}
      />,
    );
    endTop = 420;
    frames(3);
    expect(lines()).toEqual(["E2E log-end hidden"]);
  });

  it("works out nothing with the lines off", () => {
    (globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ = false;
    render(<ChatLog turns={[turn({})]} onOpenError={() => {}} />);
    frames(3);
    fireEvent.scroll(document.getElementById("chat-log")!);
    frames(3);
    expect(lines()).toEqual([]);
    expect(measured.filter((el) => el.matches("[data-testid='stop-reason'], #chat-log"))).toEqual([]);
  });
});
