// @vitest-environment jsdom
// A session closed with its agent stays on screen as it was: its log is the same, not built again (a long answer
// built again cost a stall and its memory twice over). The pieces of its answers the reader is not near give back
// what they show, their text staying in the store; once another session is shown, nothing of its log is left.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AcpStatus } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { update } from "../test/fakeBridge";
import { Chat } from "./Chat";
import { FakeObserver } from "../test/fakeIntersectionObserver";
import { allowForLongAnswers } from "../test/wholePage";

allowForLongAnswers();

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

describe("a closed session's long answer", () => {
  beforeEach(() => {
    FakeObserver.all = [];
    vi.stubGlobal("IntersectionObserver", FakeObserver);
  });
  afterEach(() => vi.unstubAllGlobals());

  let long = "";
  for (let k = 0; k < 7; k++) long += `## Section ${k}\n\n` + `Words of section ${k}.\n`.repeat(250) + "\n";
  long += "The end.";

  it("gives back the pieces the reader is not near, keeps their height and text, and shows them again", async () => {
    bridge.answer("write_clipboard", null);
    const view = render(<Chat agent={ready} />);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    bridge.hold("acp_prompt");
    fireEvent.change(byId("message-input"), { target: { value: "hello" } });
    fireEvent.click(byId("message-send"));
    // Streamed in many updates: the store keeps it as the parts it came in until the session closes.
    for (let at = 0; at < long.length; at += 1000)
      act(() =>
        bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: long.slice(at, at + 1000) })),
      );
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    const pieces = () => Array.from(document.querySelectorAll(".answer-text > div"));
    await waitFor(() => expect(pieces().length).toBe(8));
    act(() => pieces().forEach((p) => FakeObserver.report(p, true)));
    await waitFor(() => expect(pieces().every((p) => p.className === "md")).toBe(true));
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return { top: 0, bottom: 0, height: this.className === "md" ? 321 : 0 } as DOMRect;
    });

    view.rerender(<Chat agent={{ kind: "idle" }} />);
    await waitFor(() => expect(screen.getByTestId("session").textContent).toContain("(closed)"));
    // The reader is at the answer's end: the first five pieces are far from the view.
    act(() => pieces().forEach((p, i) => FakeObserver.report(p, i >= 5)));
    expect(pieces().map((p) => p.className)).toEqual([
      "piece-away",
      "piece-away",
      "piece-away",
      "piece-away",
      "piece-away",
      "md",
      "md",
      "md",
    ]);
    for (const p of pieces().slice(0, 5)) {
      expect(p.textContent).toBe("");
      expect((p as HTMLElement).style.height).toBe("321px");
    }
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy answer" }));
    await waitFor(() => expect(bridge.callsOf("write_clipboard")).toEqual([{ text: long }]));

    // Coming near again, a piece shows its text, formatted.
    act(() => FakeObserver.report(pieces()[1], true));
    await waitFor(() => expect(pieces()[1].querySelector("h2")?.textContent).toBe("Section 1"));

    // Another session shown: nothing of the closed one's log is left; shown again, its answer is whole.
    view.rerender(<Chat agent={ready} />);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(screen.getAllByTestId("session")).toHaveLength(2));
    await waitFor(() => expect(document.querySelector(".answer-text")).toBeNull());
    fireEvent.click(screen.getAllByTestId("session")[0]);
    await waitFor(() => expect(pieces().length).toBe(8));
    fireEvent.click(within(screen.getByTestId("turn-actions")).getByRole("button", { name: "Copy answer" }));
    await waitFor(() => expect(bridge.callsOf("write_clipboard")).toEqual([{ text: long }, { text: long }]));
    // The search finds words in pieces that hold no text, as in any log.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "f", ctrlKey: true });
    fireEvent.change(await screen.findByRole("textbox", { name: "Find in the chat" }), {
      target: { value: "section 6." },
    });
    await waitFor(() => expect(document.getElementById("find-count")?.textContent).toBe("1 of 250"));
    await waitFor(() => expect(document.querySelector("mark.find-hit")?.textContent).toBe("section 6."));
  });
});
