// @vitest-environment jsdom
// Where the keyboard goes in the main window: the message box when a session opens (New session keeps it while the
// session opens), when a prompt is sent, when the chat is shown again and after the Attach dialog; back from the
// title bar's buttons; round a viewer that is open; to the next image after a delete.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Root } from "./Root";
import { byId, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

// Each case renders the whole main window, which takes seconds on a loaded machine; what a case waits for comes
// when it comes (the bounds only end a case that went wrong).
allowForWholePageRenders();
const SID = "sess-1";
const stagedPng = {
  id: "u1",
  fileName: "shot.png",
  mimeType: "image/png",
  fileSize: 10,
  stagedPath: "/data/media/outbound/u1.png",
  preview: "data:image/png;base64,AAAA",
};

const { bridge, emit } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("acp_new_session", SID)
    .answer("plugin:store|get", [null, false])
    .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,AAAA"),
);

const focused = () => document.activeElement;

async function openSession() {
  render(<Root path="/index.html" />);
  await waitFor(() => expect(bridge.subscribed("acp:status")).toBe(true));
  emit("acp:status", { kind: "ready", agentName: "a", agentVersion: "1" });
  fireEvent.click(byId("session-new"));
  await waitFor(() => expect(focused()).toBe(byId("message-input")));
}

describe("the message box", () => {
  it("takes the keyboard when the chat is shown again", async () => {
    await openSession();
    await showScreen("settings");
    byId("screen-settings").focus();
    fireEvent.click(byId("screen-chat"));
    await waitFor(() => expect(focused()).toBe(byId("message-input")));
  });

  it("keeps the keyboard when a prompt is sent with Enter, empty, its caret at the start", async () => {
    bridge.hold("acp_prompt");
    await openSession();
    const box = byId("message-input") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "first" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(bridge.callsOf("acp_prompt")).toHaveLength(1));
    expect(box.value).toBe("");
    expect(focused()).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([0, 0]);
    // The page's draft went with the box's text, and what is typed next is its draft again.
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    expect((byId("message-send") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box, { target: { value: "second" } });
    expect(box.value).toBe("second");
    expect((byId("message-send") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows its hint over itself only while it is empty, and gives it as its placeholder", async () => {
    bridge.hold("acp_prompt");
    render(<Root path="/index.html" />);
    await waitFor(() => expect(bridge.subscribed("acp:status")).toBe(true));
    const box = byId("message-input") as HTMLTextAreaElement;
    const hint = () => box.parentElement!.querySelector(".message-hint") as HTMLElement;
    expect([hint().textContent, hint().dataset.shown, box.getAttribute("aria-placeholder")]).toEqual([
      "Open a session first",
      "true",
      "Open a session first",
    ]);
    emit("acp:status", { kind: "ready", agentName: "a", agentVersion: "1" });
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(focused()).toBe(box));
    expect([hint().textContent, box.getAttribute("aria-placeholder")]).toEqual([
      "Message the agent",
      "Message the agent",
    ]);
    expect(hint().getAttribute("aria-hidden")).toBe("true");
    fireEvent.change(box, { target: { value: "first" } });
    expect(hint().dataset.shown).toBe("false");
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(bridge.callsOf("acp_prompt")).toHaveLength(1));
    expect(hint().dataset.shown).toBe("true");
  });

  it("waits on New session while the session opens, keeping the keyboard there, and opens one session", async () => {
    bridge.hold("acp_new_session");
    render(<Root path="/index.html" />);
    await waitFor(() => expect(bridge.subscribed("acp:status")).toBe(true));
    emit("acp:status", { kind: "ready", agentName: "a", agentVersion: "1" });
    const button = byId("session-new") as HTMLButtonElement;
    act(() => button.focus());
    fireEvent.click(button);
    fireEvent.click(button);
    expect(bridge.callsOf("acp_new_session")).toHaveLength(1);
    expect([focused(), button.getAttribute("aria-disabled")]).toEqual([button, "true"]);
    await act(() => bridge.take("acp_new_session").resolve(SID));
    await waitFor(() => expect(focused()).toBe(byId("message-input")));
    expect(button.getAttribute("aria-disabled")).toBe("false");
    expect(screen.getAllByTestId("session")).toHaveLength(1);
  });

  it("takes the keyboard back after the Attach dialog, picked or cancelled", async () => {
    bridge.answer("stage_file_path", stagedPng);
    await openSession();
    for (const picked of [["/home/me/shot.png"], []]) {
      bridge.answer("plugin:dialog|open", picked);
      byId("attach").focus();
      fireEvent.click(byId("attach"));
      await waitFor(() => expect(focused()).toBe(byId("message-input")));
    }
    expect(screen.getAllByTestId("attachment")).toHaveLength(1);
  });

  it("keeps the keyboard through a click on the title bar's ×, and gets it back when the window does", async () => {
    bridge.answer("plugin:window|close", null);
    await openSession();
    // A press on a button of the bar takes no focus.
    expect(fireEvent.mouseDown(byId("window-close"))).toBe(false);
    // Reached with Tab instead, then the window hidden and shown again.
    byId("window-close").focus();
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(focused()).toBe(byId("message-input"));
  });
});

describe("the attached picture's viewer", () => {
  it("keeps Tab inside, closes with Escape and gives the keyboard back to its thumbnail", async () => {
    bridge
      .answer("plugin:dialog|open", ["/home/me/shot.png"])
      .answer("stage_file_path", stagedPng)
      .answer("read_file_as_data_url", "data:image/png;base64,RlVMTA==");
    await openSession();
    fireEvent.click(byId("attach"));
    await waitFor(() => expect(screen.getAllByTestId("attachment")).toHaveLength(1));
    const thumb = screen.getByLabelText("Open shot.png");
    fireEvent.click(thumb);
    const viewer = await screen.findByRole("dialog");
    await waitFor(() => expect(focused()).toBe(viewer));
    for (const shiftKey of [false, true, false]) {
      fireEvent.keyDown(focused()!, { key: "Tab", shiftKey });
      expect(viewer.contains(focused())).toBe(true);
    }
    fireEvent.keyDown(focused()!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focused()).toBe(thumb);
  });
});

describe("a deleted image", () => {
  it("leaves the keyboard on the next tile, the one before at the end, and on Add when none is left", async () => {
    const list = ["a", "b", "c"].map((n) => ({ path: `/cache/${n}.png`, name: `${n}.png` }));
    bridge
      .answer("plugin:store|get", [list, true])
      .answer("plugin:store|set", null)
      .answer("delete_market_agent_image", null);
    render(<Root path="/index.html" />);
    await showScreen("images");
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(3));
    const tileOf = (el: Element | null) => el?.closest("li")?.getAttribute("data-path");
    for (const [name, next] of [
      ["b", "/cache/c.png"],
      ["c", "/cache/a.png"],
      ["a", null],
    ] as const) {
      fireEvent.click(screen.getByLabelText(`Delete ${name}.png`));
      fireEvent.click(screen.getByLabelText(`Yes, delete ${name}.png`));
      if (next) await waitFor(() => expect(tileOf(focused())).toBe(next));
      else await waitFor(() => expect(focused()).toBe(byId("images-add")));
    }
  });
});
