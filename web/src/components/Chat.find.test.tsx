// @vitest-environment jsdom
// Ctrl+F in the chat opens the log's own search bar, with the keyboard in it; Escape gives the keyboard back to the
// message box. A chat that is not the shown screen leaves the key alone.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AcpStatus } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { update } from "../test/fakeBridge";
import { Chat } from "./Chat";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

const { bridge } = withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));

function ctrlF(): boolean {
  return fireEvent.keyDown(document.activeElement ?? document.body, { key: "f", ctrlKey: true });
}

// A session with one finished answer, the message box holding the keyboard.
async function sessionWithAnswer(shown: boolean) {
  const view = render(<Chat agent={ready} shown={shown} />);
  fireEvent.click(byId("session-new"));
  await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
  bridge.hold("acp_prompt");
  fireEvent.change(byId("message-input"), { target: { value: "hello" } });
  fireEvent.click(byId("message-send"));
  act(() => bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: "Hello, Tovik here." })));
  await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
  await waitFor(() => expect(screen.getByTestId("stop-reason").textContent).toBe("Done."));
  byId("message-input").focus();
  return view;
}

describe("Ctrl+F in the chat", () => {
  it("opens the search bar with the keyboard in it, finds, and Escape gives the keyboard back", async () => {
    await sessionWithAnswer(true);
    expect(ctrlF()).toBe(false); // the view's own search is not started
    const input = screen.getByRole("textbox", { name: "Find in the chat" });
    await waitFor(() => expect(document.activeElement).toBe(input));
    fireEvent.change(input, { target: { value: "tovik" } });
    expect(byId("find-count").textContent).toBe("1 of 1");
    expect(document.querySelector("mark")?.textContent).toBe("Tovik");

    // Pressed again from the message box, it gives the bar the keyboard again.
    byId("message-input").focus();
    ctrlF();
    await waitFor(() => expect(document.activeElement).toBe(input));

    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("search")).toBeNull();
    expect(document.activeElement).toBe(byId("message-input"));
  });

  it("does nothing while the chat is not the shown screen", async () => {
    await sessionWithAnswer(false);
    expect(ctrlF()).toBe(true);
    expect(screen.queryByRole("search")).toBeNull();
  });

  it("does nothing while a viewer over the chat has the keyboard", async () => {
    await sessionWithAnswer(true);
    const viewer = document.createElement("div");
    viewer.setAttribute("role", "dialog");
    viewer.setAttribute("aria-modal", "true");
    viewer.tabIndex = -1;
    document.body.append(viewer);
    viewer.focus();
    expect(ctrlF()).toBe(true);
    expect(screen.queryByRole("search")).toBeNull();
    expect(document.activeElement).toBe(viewer);
    viewer.remove();
  });
});
