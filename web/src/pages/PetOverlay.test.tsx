// @vitest-environment jsdom
// The pet overlay page against a fake bridge: it mirrors "pet:state-push", moves its window when dragged and shows
// "main" when clicked.
import { act, fireEvent, render, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Root } from "../Root";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { shownText } from "../test/shownText";

const { bridge, log } = withFakeBridge((b) =>
  b.answer("tray_menu_action", null).answer("plugin:window|start_dragging", null),
);

const push = (payload: unknown) => act(() => bridge.emit("pet:state-push", payload));

async function renderPet() {
  render(<Root path="/pet-overlay" />);
  await waitFor(() => expect(bridge.subscribed("pet:state-push")).toBe(true));
}

describe("the pet overlay", () => {
  it("rests on a transparent page until a snapshot comes, and asks only to follow the snapshots", async () => {
    await renderPet();
    expect(byId("pet").dataset.mood).toBe("idle");
    expect(byId("pet-says")).toBeNull();
    expect(document.documentElement.classList.contains("pet-window")).toBe(true);
    expect(bridge.calls).toEqual([{ cmd: "listen", args: { event: "pet:state-push" } }]);
    expect(log).toContain("E2E pet-ready /pet-overlay");
  });

  it.each([
    ["busy", { busy: true, awaiting: false, unread: false, activity: "Using web search", info: null }, "busy"],
    [
      "awaiting",
      { busy: true, awaiting: true, unread: false, activity: "Waiting for your answer", info: null },
      "awaiting",
    ],
    ["unread", { busy: false, awaiting: false, unread: true, activity: "A new answer", info: null }, "unread"],
  ])("shows a pushed %s state with its line", async (_, payload, mood) => {
    await renderPet();
    push(payload);
    expect(byId("pet").dataset.mood).toBe(mood);
    expect(shownText(byId("pet-says"))).toBe(payload.activity);
    expect(log).toContain(`E2E pet-state ${mood} ${payload.activity}`);
    // The next snapshot replaces it whole.
    push({ busy: false, awaiting: false, unread: false, activity: null, info: { agent: "vantor-agent" } });
    expect(byId("pet").dataset.mood).toBe("idle");
    expect(byId("pet-says")).toBeNull();
    expect(byId("pet-body").getAttribute("aria-label")).toBe("vantor-agent: Resting");
  });

  it("shows main on a click, and moves the window instead when the pointer moves with the button held", async () => {
    await renderPet();
    const body = byId("pet-body");
    fireEvent.mouseDown(body, { button: 0, screenX: 100, screenY: 100 });
    fireEvent.mouseUp(body, { button: 0, screenX: 100, screenY: 100 });
    await waitFor(() => expect(bridge.callsOf("tray_menu_action")).toEqual([{ action: "show" }]));

    fireEvent.mouseDown(body, { button: 0, screenX: 100, screenY: 100 });
    fireEvent.mouseMove(body, { buttons: 1, screenX: 101, screenY: 100 });
    expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(0);
    fireEvent.mouseMove(body, { buttons: 1, screenX: 110, screenY: 104 });
    await waitFor(() => expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(1));
    fireEvent.mouseUp(body, { button: 0, screenX: 110, screenY: 104 });
    expect(bridge.callsOf("tray_menu_action")).toHaveLength(1);

    // The keyboard's click (no pointer) shows main too.
    fireEvent.click(body, { detail: 0 });
    await waitFor(() => expect(bridge.callsOf("tray_menu_action")).toHaveLength(2));

    // A right button neither shows nor drags.
    fireEvent.mouseDown(body, { button: 2, screenX: 100, screenY: 100 });
    fireEvent.mouseUp(body, { button: 2, screenX: 100, screenY: 100 });
    await act(async () => {});
    expect(bridge.callsOf("tray_menu_action")).toHaveLength(2);
  });

  it("says in its bubble when showing main fails", async () => {
    bridge.fail("tray_menu_action", "window not found: main");
    await renderPet();
    fireEvent.mouseDown(byId("pet-body"), { button: 0 });
    fireEvent.mouseUp(byId("pet-body"), { button: 0 });
    await waitFor(() => expect(shownText(byId("pet-says"))).toBe("Could not show Tovik.Details"));
    expect(byId("pet-says").getAttribute("role")).toBe("alert");
    fireEvent.click(within(byId("pet-says")).getByText("Details"));
    expect(byId("pet-says").querySelector(".failure-details")?.textContent).toBe("window not found: main");
  });

  it("says so when it cannot follow the snapshots", async () => {
    const fake = globalThis as { __TOVIK_IPC__?: { listen: unknown } };
    const ipc = fake.__TOVIK_IPC__!;
    ipc.listen = () => Promise.reject(new Error("Command plugin:event|listen not allowed by ACL"));
    render(<Root path="/pet-overlay" />);
    await waitFor(() => expect(shownText(byId("pet-says"))).toBe("The pet cannot follow the agent.Details"));
    fireEvent.click(within(byId("pet-says")).getByText("Details"));
    expect(byId("pet-says").querySelector(".failure-details")?.textContent).toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
  });

  it("keeps its figure through snapshots of the same mood, and stops following them when taken away", async () => {
    const pet = render(<Root path="/pet-overlay" />);
    await waitFor(() => expect(bridge.subscribed("pet:state-push")).toBe(true));
    push({ busy: true, awaiting: false, unread: false, activity: "Reading", info: null });
    const working = byId("pet").querySelector(".pet-work");
    push({ busy: true, awaiting: false, unread: false, activity: "Writing", info: null });
    // The same dots go on working (drawn anew, their animation would start again at each line).
    expect(byId("pet").querySelector(".pet-work")).toBe(working);
    expect(shownText(byId("pet-says"))).toBe("Writing");
    pet.unmount();
    expect(bridge.subscribed("pet:state-push")).toBe(false);
    expect(document.documentElement.classList.contains("pet-window")).toBe(false);
  });
});
