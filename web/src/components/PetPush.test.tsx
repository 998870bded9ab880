// @vitest-environment jsdom
// The chat in "main" tells the pet what it is doing: busy while a turn runs, awaiting with an open question, unread
// when an answer finished while the window was hidden (the spacing of the pushes: state/pet.test.ts).
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AcpStatus, PetStatePush } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { update } from "../test/fakeBridge";
import { FakeClock } from "../test/fakeClock";
import { Chat } from "./Chat";
import { petShownEvent } from "./PetPush";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };
const pending = { question: "Which?", choices: null, allowFreeText: true, allowMultiple: false };

const { bridge } = withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));
let clock: FakeClock;
let visibility: DocumentVisibilityState;

beforeEach(() => {
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  clock = new FakeClock();
});

const pushes = () => bridge.callsOf("pet_overlay_push_state") as unknown as PetStatePush[];
const last = () => pushes()[pushes().length - 1];
// Lets the throttle's interval pass.
const later = () => act(() => clock.advance(100));

async function startTurn(text: string) {
  render(<Chat agent={ready} petClock={clock} />);
  fireEvent.click(byId("session-new"));
  await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
  later();
  bridge.hold("acp_prompt");
  fireEvent.change(byId("message-input"), { target: { value: text } });
  fireEvent.click(byId("message-send"));
  later();
}

function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  act(() => void document.dispatchEvent(new Event("visibilitychange")));
}

describe("the pet's snapshots from the chat", () => {
  it("pushes busy while a turn runs and idle once it is answered", async () => {
    await startTurn("hello");
    expect(pushes()[0]).toEqual({
      info: { agent: "vantor-agent" },
      activity: null,
      busy: false,
      awaiting: false,
      unread: false,
    });
    expect(last()).toMatchObject({ busy: true, activity: "Thinking" });
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    later();
    expect(last()).toEqual({
      info: { agent: "vantor-agent" },
      activity: null,
      busy: false,
      awaiting: false,
      unread: false,
    });
  });

  it("pushes awaiting while the agent's question is open", async () => {
    bridge.answer("acp_session_status", {
      found: true,
      isRunning: true,
      queuedCount: 0,
      currentPromptText: "hello",
      pendingClarification: { ...pending, clarificationId: "c1", questions: null },
    });
    await startTurn("hello");
    act(() => bridge.emit("acp:session-update:" + SID, update("clarification")));
    await waitFor(() => expect(document.querySelector("[data-testid=clarification-question]")).toBeTruthy());
    // The question comes with the session's status, outside any act(): the chat's new state may reach the pusher
    // after the question is on screen, so the throttle's interval is let pass until the push has come.
    await waitFor(() => {
      later();
      expect(last()).toMatchObject({ busy: true, awaiting: true, activity: "Waiting for your answer" });
    });
  });

  it("marks an answer finished while the window was hidden as unread until the window is shown", async () => {
    await startTurn("hello");
    setVisibility("hidden");
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    later();
    expect(last()).toMatchObject({ busy: false, unread: true, activity: "A new answer" });
    setVisibility("visible");
    later();
    expect(last()).toMatchObject({ busy: false, unread: false, activity: null });
  });

  it("leaves an answer seen when the window was shown", async () => {
    await startTurn("hello");
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    later();
    expect(pushes().some((p) => p.unread)).toBe(false);
  });

  it("pushes the current snapshot again when the pet is shown", async () => {
    await startTurn("hello");
    const before = pushes().length;
    act(() => void window.dispatchEvent(new Event(petShownEvent)));
    later();
    expect(pushes().length).toBe(before + 1);
    expect(last()).toMatchObject({ busy: true });
  });
});
