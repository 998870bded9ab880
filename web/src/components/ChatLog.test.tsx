// @vitest-environment jsdom
// The answer's "Copy" against a fake bridge: offered once the turn has finished, outside the answer's own text, and
// copying the agent's words as they came (the Markdown source).
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Turn } from "../state/chat";
import { ChatLog } from "./ChatLog";
import { withFakeBridge } from "../test/bridgeFixture";

const { bridge } = withFakeBridge();
let errors: string[];

beforeEach(() => {
  errors = [];
});
const ANSWER = "# Plan\n\n- **one**\n- two";

function turn(fields: Partial<Turn>): Turn {
  return {
    id: "turn-1",
    prompt: "Plan it",
    attachments: [],
    items: [{ kind: "text", text: ANSWER }],
    running: false,
    cancelling: false,
    stopReason: "end_turn",
    error: null,
    plan: null,
    ...fields,
  };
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
