// @vitest-environment jsdom
// What the chat says to a screen reader: a polite live region reads out an answer that has ended, how it ended and
// its first words, each answer anew however it is worded, and a question the agent asks; the buttons of a turn that
// do different things have different names.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AcpStatus, PendingClarification } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { update } from "../test/fakeBridge";
import { Chat } from "./Chat";
import { ChatAnnouncer } from "./Announcer";
import type { SessionChat, Turn } from "../state/chat";
import { TURN_STOPPED } from "../state/status";
import { failed } from "../state/failureText";
import { endedTurn } from "../test/turns";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };
const pending: PendingClarification = {
  clarificationId: "clar-1",
  question: "Which colour should the roof be?",
  choices: null,
  allowFreeText: true,
  allowMultiple: false,
  questions: null,
};

const { bridge } = withFakeBridge((b) =>
  b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null).answer("acp_session_status", {
    found: true,
    isRunning: true,
    queuedCount: 0,
    currentPromptText: "paint",
    pendingClarification: pending,
  }),
);

const region = () => byId("chat-announcer");

function send(text: string) {
  bridge.hold("acp_prompt");
  fireEvent.change(byId("message-input"), { target: { value: text } });
  fireEvent.click(byId("message-send"));
}

describe("the chat's live region", () => {
  it("reads out a finished answer's first words, then the agent's question", async () => {
    render(<Chat agent={ready} shown />);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    await waitFor(() => expect(document.activeElement).toBe(byId("message-input")));
    expect(region().getAttribute("aria-live")).toBe("polite");
    expect(region().textContent).toBe("");

    send("hello");
    const answer =
      "## Result\n\nThe **roof** is done: see [the plan](https://example.com/plan).\n\n" +
      "```sh\nls -l\n```\n\nMore words follow here, well past the first twelve of them.";
    act(() => bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: answer })));
    // Nothing is said while the answer streams.
    expect(region().textContent).toBe("");
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    await waitFor(() =>
      expect(region().textContent).toBe("Answer finished: Result The roof is done: see the plan. ls -l More words…"),
    );

    // A turn's two copies are told apart by their names.
    expect(screen.getByRole("button", { name: "Copy answer" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();

    send("paint it");
    act(() => bridge.emit("acp:session-update:" + SID, update("clarification", { text: pending.question })));
    await waitFor(() => expect(region().textContent).toBe("The agent asks: Which colour should the roof be?"));
  });
});

describe("the live region at each turn's end", () => {
  const session = (turns: Turn[]): SessionChat => ({
    id: SID,
    agentSessionId: SID,
    closed: false,
    turns,
    agentTurns: turns.length,
    clarification: null,
  });
  const running = (id: string): Turn => endedTurn({ id, running: true, stopReason: null });
  const ended = (id: string, fields: Partial<Turn> = {}): Turn =>
    endedTurn({ id, items: [{ kind: "text", text: "Yes." }], ...fields });

  it("says each answer, also one worded as the one before, as a new announcement", () => {
    const view = render(<ChatAnnouncer session={session([running("t1")])} />);
    view.rerender(<ChatAnnouncer session={session([ended("t1")])} />);
    const first = region().firstElementChild;
    expect(first?.textContent).toBe("Answer finished: Yes.");
    view.rerender(<ChatAnnouncer session={session([ended("t1"), running("t2")])} />);
    view.rerender(<ChatAnnouncer session={session([ended("t1"), ended("t2")])} />);
    expect(region().firstElementChild?.textContent).toBe("Answer finished: Yes.");
    expect(region().firstElementChild).not.toBe(first);
  });

  it.each<[string, Partial<Turn>, string]>([
    ["cut at its length limit", { stopReason: "max_tokens" }, "Answer cut at its length limit: Yes."],
    ["stopped by the user", { stopReason: null, error: failed(null, TURN_STOPPED) }, "Answer stopped: Yes."],
    ["cancelled", { stopReason: "cancelled" }, "Answer stopped: Yes."],
  ])("says a turn %s ended so", (_, fields, said) => {
    const view = render(<ChatAnnouncer session={session([running("t1")])} />);
    view.rerender(<ChatAnnouncer session={session([ended("t1", fields)])} />);
    expect(region().textContent).toBe(said);
  });
});
