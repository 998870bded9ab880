// @vitest-environment jsdom
// The title bar against a fake bridge: which window command each gesture calls, and what it shows of the window.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DRAG_THRESHOLD_PX, TitleBar } from "./TitleBar";
import { byId, withFakeBridge } from "../test/bridgeFixture";

const W = "plugin:window|";
const { bridge, log } = withFakeBridge((b) =>
  b
    .answer(W + "is_maximized", false)
    .answer(W + "start_dragging", null)
    .answer(W + "minimize", null)
    .answer(W + "maximize", null)
    .answer(W + "unmaximize", null)
    .answer(W + "close", null),
);

// The window commands called so far, without the state queries.
const actions = () => bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith(W) && c !== W + "is_maximized");

async function renderBar() {
  render(<TitleBar title="Tovik" />);
  await waitFor(() => expect(bridge.callsOf(W + "is_maximized")).toHaveLength(1));
}

describe("the title bar", () => {
  it.each<[string, (bar: HTMLElement) => void, string[]]>([
    [
      "a press and a move past the threshold drags the window, once",
      (bar) => {
        fireEvent.mouseDown(bar, { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 1, screenX: 100 + DRAG_THRESHOLD_PX - 1, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 1, screenX: 100 + DRAG_THRESHOLD_PX, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 1, screenX: 140, screenY: 30 });
      },
      [W + "start_dragging"],
    ],
    [
      "a move within the threshold (a shaky click) does not drag",
      (bar) => {
        fireEvent.mouseDown(bar, { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 1, screenX: 100 - DRAG_THRESHOLD_PX + 1, screenY: 11 });
      },
      [],
    ],
    [
      "a plain click does not drag",
      (bar) => {
        fireEvent.mouseDown(bar, { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseUp(bar, { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 0, screenX: 200, screenY: 10 });
      },
      [],
    ],
    [
      "a move after the button went up elsewhere does not drag",
      (bar) => {
        fireEvent.mouseDown(bar, { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 0, screenX: 200, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 1, screenX: 300, screenY: 10 });
      },
      [],
    ],
    [
      "the right button does not drag",
      (bar) => {
        fireEvent.mouseDown(bar, { button: 2, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(bar, { buttons: 2, screenX: 200, screenY: 10 });
      },
      [],
    ],
    [
      "a press on a button followed by a move does not drag",
      () => {
        fireEvent.mouseDown(byId("window-minimize"), { button: 0, screenX: 100, screenY: 10 });
        fireEvent.mouseMove(byId("window-minimize"), { buttons: 1, screenX: 200, screenY: 10 });
      },
      [],
    ],
    ["a double click maximises", (bar) => fireEvent.doubleClick(bar, { button: 0 }), [W + "maximize"]],
    ["a double click on a button does nothing more", () => fireEvent.doubleClick(byId("window-close")), []],
    ["minimise", () => fireEvent.click(byId("window-minimize")), [W + "minimize"]],
    ["maximise", () => fireEvent.click(byId("window-maximize")), [W + "maximize"]],
    ["close goes to the native close rule", () => fireEvent.click(byId("window-close")), [W + "close"]],
  ])("%s", async (_, gesture, expected) => {
    await renderBar();
    act(() => gesture(byId("title-bar")));
    await act(async () => {});
    expect(actions()).toEqual(expected);
  });

  it("restores a maximised window, and follows the native state when the page is resized", async () => {
    let nativeMaximized = true;
    bridge.answer(W + "is_maximized", () => nativeMaximized);
    await renderBar();
    await waitFor(() => expect(byId("window-maximize").getAttribute("aria-label")).toBe("Restore"));

    fireEvent.doubleClick(byId("title-bar"), { button: 0 });
    fireEvent.click(byId("window-maximize"));
    await waitFor(() => expect(actions()).toEqual([W + "unmaximize", W + "unmaximize"]));

    // The window manager restored it: the next resize shows the maximise button again.
    nativeMaximized = false;
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(byId("window-maximize").getAttribute("aria-label")).toBe("Maximise"));
    fireEvent.click(byId("window-maximize"));
    await waitFor(() => expect(actions()).toEqual([W + "unmaximize", W + "unmaximize", W + "maximize"]));
    expect(log).toEqual([
      "E2E window maximized",
      "E2E window restore",
      "E2E window restore",
      "E2E window restored",
      "E2E window maximize",
    ]);
  });

  it("shows a refused command and clears it on the next one", async () => {
    bridge.fail(W + "minimize", "Command plugin:window|minimize not allowed by ACL");
    await renderBar();
    fireEvent.click(byId("window-minimize"));
    await waitFor(() => expect(byId("title-bar-error").textContent).toBe("Could not minimize the window.Details"));
    fireEvent.click(byId("window-maximize"));
    expect(byId("title-bar-error")).toBeNull();
  });

  it("stops asking after it is gone", async () => {
    await renderBar();
    cleanup();
    window.dispatchEvent(new Event("resize"));
    await act(async () => {});
    expect(bridge.callsOf(W + "is_maximized")).toHaveLength(1);
  });
});
