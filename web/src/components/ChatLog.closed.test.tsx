// @vitest-environment jsdom
// A session closed with its agent stays on screen as it was: its log is the same, not built again (a long answer
// built again cost a stall and its memory twice over).
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AcpStatus } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { update } from "../test/fakeBridge";
import { Chat } from "./Chat";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

const { bridge } = withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));

describe("a session closed with its agent", () => {
  it("keeps its log as it is", async () => {
    const { rerender } = render(<Chat agent={ready} />);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    bridge.hold("acp_prompt");
    fireEvent.change(byId("message-input"), { target: { value: "hello" } });
    fireEvent.click(byId("message-send"));
    act(() => bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: "The answer." })));
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    const answer = await screen.findByTestId("agent-answer");
    await waitFor(() => expect(answer.textContent).toContain("The answer."));
    const log = document.getElementById("chat-log");

    rerender(<Chat agent={{ kind: "idle" }} />);
    await waitFor(() => expect(screen.getByTestId("session").textContent).toContain("(closed)"));
    expect(document.getElementById("chat-log")).toBe(log);
    expect(screen.getByTestId("agent-answer")).toBe(answer);
  });
});
