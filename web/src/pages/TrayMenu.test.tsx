// @vitest-environment jsdom
// The tray popup against a fake bridge: its actions, the language and the submenu's side that the native side's
// scripts raise as DOM events, the gateway's status at each opening, and the size it asks for after each change.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fingerprint } from "../e2e";
import { submenuGraceMs } from "../state/tray";
import { Root } from "../Root";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { shownText } from "../test/shownText";

const { bridge, log } = withFakeBridge((b) =>
  b
    .answer("gateway_status_cmd", { kind: "running", port: 8642 })
    .answer("tray_menu_resize", null)
    .answer("tray_menu_action", null)
    .answer("hide_tray_menu", null),
);

// jsdom lays nothing out: the panel is 212 px high, the submenu reaches down to 186 px, or to 240 px with the
// error line.
const heights = { panel: 212, submenu: 186 };
function rect(top: number, bottom: number, left = 0, right = 0): DOMRect {
  return { top, bottom, left, right, x: left, y: top, width: right - left, height: bottom - top, toJSON: () => ({}) };
}

// Across, the submenu of a popup turned left is 0 to 152 px, the panel from 156 px on.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains("tray-panel")) return rect(0, heights.panel, 156, 400);
    if (this.classList.contains("tray-submenu")) return rect(104, heights.submenu, 0, 152);
    return rect(0, 0);
  });
});

const text = (id: string) => shownText(byId(id));
// What the native side's scripts do on an opening and on a re-placement.
const raise = (name: string, detail: string) => act(() => void window.dispatchEvent(new CustomEvent(name, { detail })));
const open = (language: string, side = "right", main = "shown") => {
  raise("tray-menu-submenu-side", side);
  raise("tray-main-window", main);
  raise("tray-set-language", language);
};
const lastResize = () => bridge.callsOf("tray_menu_resize").at(-1);

async function renderMenu() {
  render(<Root path="/tray-menu" />);
  await waitFor(() => expect(text("tray-gateway-status")).toContain("Running"));
}

describe("the tray menu", () => {
  it("subscribes to no native event: the popup may not", async () => {
    await renderMenu();
    expect(bridge.callsOf("listen")).toEqual([]);
    expect(text("tray-gateway-status")).toBe("Gateway StatusRunning");
  });

  it("marks its own document as the tray's window, which its style sheet draws transparent, and no other", () => {
    const main = render(<Root path="/" />);
    expect(document.documentElement.classList.contains("tray-window")).toBe(false);
    main.unmount();
    const menu = render(<Root path="/tray-menu" />);
    expect(document.documentElement.classList.contains("tray-window")).toBe(true);
    menu.unmount();
    expect(document.documentElement.classList.contains("tray-window")).toBe(false);
  });

  it.each([
    ["tray-show", "show"],
    ["tray-hide", "hide"],
    ["tray-quit", "quit"],
    ["tray-open-chat", "open-chat"],
    ["tray-open-settings", "open-settings"],
  ])("%s asks for the action %s", async (id, action) => {
    await renderMenu();
    open("en", "right", id === "tray-show" ? "hidden" : "shown");
    if (id.startsWith("tray-open-")) fireEvent.click(byId("tray-quick-actions"));
    fireEvent.click(byId(id));
    await waitFor(() => expect(bridge.callsOf("tray_menu_action")).toEqual([{ action }]));
  });

  it("shows a failed action in the panel, in the menu's language, the native text behind its Details", async () => {
    bridge.fail("tray_menu_action", "invalid args `action` for command `tray_menu_action`");
    await renderMenu();
    open("fr");
    fireEvent.click(byId("tray-hide"));
    await waitFor(() => expect(text("tray-error")).toBe("Cela n'a pas fonctionné.Détails"));
    const sizedBefore = bridge.callsOf("tray_menu_resize").length;
    fireEvent.click(screen.getByText("Détails"));
    expect(text("tray-error")).toBe(
      "Cela n'a pas fonctionné.Détailsinvalid args `action` for command `tray_menu_action`",
    );
    // The popup asks for the size that holds the unfolded text.
    await waitFor(() => expect(bridge.callsOf("tray_menu_resize").length).toBeGreaterThan(sizedBefore));
    // The next opening starts clean.
    open("fr");
    expect(document.getElementById("tray-error")).toBeNull();
  });

  it.each([
    ["en", "ltr", ["Show Tovik", "Hide Tovik", "Quick Actions", "Quit Tovik", "Gateway Status", "Running"]],
    ["zh", "ltr", ["显示 Tovik", "隐藏 Tovik", "快捷操作", "退出 Tovik", "Gateway 状态", "运行中"]],
    [
      "fr",
      "ltr",
      ["Afficher Tovik", "Masquer Tovik", "Actions rapides", "Quitter Tovik", "État du Gateway", "En cours"],
    ],
    ["ar", "rtl", ["إظهار Tovik", "إخفاء Tovik", "إجراءات سريعة", "إنهاء Tovik", "حالة Gateway", "قيد التشغيل"]],
    ["de", "ltr", ["Show Tovik", "Hide Tovik", "Quick Actions", "Quit Tovik", "Gateway Status", "Running"]],
  ])("speaks the language of the opening: %s", async (code, dir, texts) => {
    await renderMenu();
    open("zh");
    open(code);
    await waitFor(() => expect(text("tray-gateway-status")).toContain(texts[5]));
    const [show, hide, quick, quit, status] = texts;
    expect(text("tray-hide")).toBe(hide);
    open(code, "right", "hidden");
    expect(text("tray-show")).toBe(show);
    expect(byId("tray-quick-actions").textContent).toContain(quick);
    expect(text("tray-quit")).toBe(quit);
    expect(text("tray-gateway-status")).toContain(status);
    expect(byId("tray-show").closest(".tray-panel")?.getAttribute("dir")).toBe(dir);
    fireEvent.click(byId("tray-quick-actions"));
    expect(byId("tray-open-chat").closest(".tray-submenu")?.getAttribute("dir")).toBe(dir);
    expect(log).toContain(`E2E tray-menu quit-label ${fingerprint(quit)}`);
  });

  it("reads the gateway's status at each opening and names the states in the main window's words", async () => {
    bridge.answer("gateway_status_cmd", { kind: "idle" });
    render(<Root path="/tray-menu" />);
    await waitFor(() => expect(text("tray-gateway-status")).toBe("Gateway StatusNot running"));
    const cases: Array<[unknown, string]> = [
      [{ kind: "conflict", pid: 4242, name: "python3", port: 8642 }, "Port 8642 in use"],
      [{ kind: "starting" }, "Starting"],
      [{ kind: "error", message: "spawn failed" }, "Failed"],
      [{ kind: "running", port: 8642 }, "Running"],
    ];
    for (const [status, shown] of cases) {
      bridge.answer("gateway_status_cmd", status);
      open("en");
      await waitFor(() => expect(text("tray-gateway-status")).toBe("Gateway Status" + shown));
    }
    expect(bridge.callsOf("gateway_status_cmd")).toHaveLength(1 + cases.length);

    bridge.fail("gateway_status_cmd", "not available yet: gateway_status_cmd");
    open("ar");
    await waitFor(() => expect(text("tray-gateway-status")).toBe("حالة Gatewayغير معروف"));
    // The native text is the main window's to show: the popup has no room for it.
    expect(byId("tray-gateway-status").textContent).not.toContain("not available");
  });

  it("opens the submenu on the side it is told and asks for its size after each change", async () => {
    await renderMenu();
    await waitFor(() => expect(lastResize()).toEqual({ height: 212, width: 244 }));

    open("en", "left");
    const popup = byId("tray-hide").closest(".tray-popup") as HTMLElement;
    expect(popup.className).toContain("submenu-left");
    expect(byId("tray-quick-actions").textContent).toContain("‹");

    const before = bridge.callsOf("tray_menu_resize").length;
    fireEvent.click(byId("tray-quick-actions"));
    await waitFor(() => expect(bridge.callsOf("tray_menu_resize").length).toBe(before + 1));
    expect(lastResize()).toEqual({ height: 212, width: 400 });
    expect(byId("tray-quick-actions").getAttribute("aria-expanded")).toBe("true");
    // A click on the opener keeps it open, as when the pointer that opened it clicks.
    fireEvent.click(byId("tray-quick-actions"));
    expect(byId("tray-open-chat")).toBeTruthy();

    // A submenu reaching below the panel makes the popup taller.
    heights.submenu = 240;
    fireEvent.mouseEnter(byId("tray-quit"));
    fireEvent.click(byId("tray-quick-actions"));
    await waitFor(() => expect(lastResize()).toEqual({ height: 240, width: 400 }));
    heights.submenu = 186;

    // The native side turns it right when it re-places the popup: the chevron follows.
    raise("tray-menu-submenu-side", "right");
    expect(popup.className).toContain("submenu-right");
    expect(byId("tray-quick-actions").textContent).toContain("›");
    // A side it does not know changes nothing.
    raise("tray-menu-submenu-side", "up");
    expect(popup.className).toContain("submenu-right");

    // Leaving the popup keeps it open (the popup moves under the pointer as it grows); it closes when the pointer
    // reaches another item, and at the next opening.
    fireEvent.mouseLeave(popup);
    expect(byId("tray-open-chat")).toBeTruthy();
    fireEvent.mouseEnter(byId("tray-hide"));
    await waitFor(() => expect(lastResize()).toEqual({ height: 212, width: 244 }));
    fireEvent.mouseEnter(byId("tray-quick-actions"));
    await waitFor(() => expect(lastResize()).toEqual({ height: 212, width: 400 }));
    open("en", "right");
    expect(document.getElementById("tray-open-chat")).toBeNull();
    await waitFor(() => expect(lastResize()).toEqual({ height: 212, width: 244 }));
    expect(log).toContain("E2E tray-menu sized en right closed 244x212");
  });

  describe("with the pointer on its way to the submenu", () => {
    // The popup sits at (1000, 500) on the screen; points are given in the popup.
    const at = (x: number, y: number) => ({ clientX: x, clientY: y, screenX: 1000 + x, screenY: 500 + y });
    const isOpen = () => document.getElementById("tray-open-chat") !== null;

    async function openLeft() {
      await renderMenu();
      open("en", "left");
      fireEvent.mouseEnter(byId("tray-quick-actions"), at(300, 120));
      fireEvent.mouseMove(byId("tray-quick-actions"), at(300, 120));
      expect(isOpen()).toBe(true);
      vi.useFakeTimers();
    }
    afterEach(() => vi.useRealTimers());

    it("keeps it while the pointer crosses another item towards it and rests on one of its items", async () => {
      await openLeft();
      // Down and to the left, across "Quit", into the submenu.
      fireEvent.mouseMove(byId("tray-quick-actions"), at(260, 128));
      fireEvent.mouseEnter(byId("tray-quit"), at(230, 136));
      fireEvent.mouseMove(byId("tray-quit"), at(230, 136));
      fireEvent.mouseMove(byId("tray-quit"), at(190, 144));
      act(() => void vi.advanceTimersByTime(200));
      expect(isOpen()).toBe(true);
      fireEvent.mouseEnter(byId("tray-open-settings"), at(120, 150));
      fireEvent.mouseMove(byId("tray-open-settings"), at(120, 150));
      // Resting on it, and clicking it.
      act(() => void vi.advanceTimersByTime(5000));
      expect(isOpen()).toBe(true);
      fireEvent.click(byId("tray-open-settings"));
      vi.useRealTimers();
      await waitFor(() => expect(bridge.callsOf("tray_menu_action")).toEqual([{ action: "open-settings" }]));
    });

    it.each([
      ["moving away from it", at(330, 136)],
      ["moving straight down", at(300, 150)],
    ])("closes it at once when the pointer reaches another item %s", async (_, to) => {
      await openLeft();
      fireEvent.mouseEnter(byId("tray-quit"), to);
      expect(isOpen()).toBe(false);
    });

    it("closes it once the pointer rests on another item, though it was heading for it", async () => {
      await openLeft();
      fireEvent.mouseEnter(byId("tray-quit"), at(270, 132));
      act(() => void vi.advanceTimersByTime(submenuGraceMs - 1));
      expect(isOpen()).toBe(true);
      act(() => void vi.advanceTimersByTime(1));
      expect(isOpen()).toBe(false);
    });

    it("closes it when the pointer turns away on the other item", async () => {
      await openLeft();
      fireEvent.mouseEnter(byId("tray-quit"), at(270, 132));
      fireEvent.mouseMove(byId("tray-quit"), at(270, 132));
      fireEvent.mouseMove(byId("tray-quit"), at(290, 140));
      expect(isOpen()).toBe(false);
    });
  });

  it("opens the submenu from the keyboard towards its side", async () => {
    await renderMenu();
    open("en", "left");
    fireEvent.keyDown(byId("tray-quick-actions"), { key: "ArrowRight" });
    expect(document.getElementById("tray-open-chat")).toBeNull();
    fireEvent.keyDown(byId("tray-quick-actions"), { key: "ArrowLeft" });
    expect(byId("tray-open-chat")).toBeTruthy();
  });

  it("moves between its items with the arrow keys, into the submenu and back", async () => {
    await renderMenu();
    open("en", "right");
    const panel = byId("tray-hide").closest("[role='menu']")!;
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    const path = [];
    for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "Home", "End"]) {
      press(key);
      path.push(document.activeElement!.id);
    }
    expect(path).toEqual([
      "tray-quick-actions",
      "tray-quit",
      "tray-hide",
      "tray-quick-actions",
      "tray-hide",
      "tray-hide",
      "tray-quit",
    ]);
    expect(panel.contains(document.activeElement)).toBe(true);

    byId("tray-quick-actions").focus();
    press("ArrowRight");
    await waitFor(() => expect(document.activeElement).toBe(byId("tray-open-chat")));
    press("ArrowDown");
    expect(document.activeElement).toBe(byId("tray-open-settings"));
    press("ArrowDown");
    expect(document.activeElement).toBe(byId("tray-open-chat"));
    press("ArrowLeft");
    expect(document.getElementById("tray-open-chat")).toBeNull();
    expect(document.activeElement).toBe(byId("tray-quick-actions"));
  });

  it("puts the keyboard on its first item at every opening, and offers only what fits the main window", async () => {
    await renderMenu();
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    const reached: string[] = [];
    // Each opening left differently: on "Quit" with the submenu closed, in the open submenu, on the first item.
    const leave = [
      () => byId("tray-quit").focus(),
      () => {
        byId("tray-quick-actions").focus();
        press("ArrowRight");
      },
      () => {},
    ];
    for (const [i, main] of ["shown", "hidden", "shown"].entries()) {
      open("en", "right", main);
      const first = main === "shown" ? "tray-hide" : "tray-show";
      expect(document.getElementById(main === "shown" ? "tray-show" : "tray-hide")).toBeNull();
      expect(document.activeElement?.id).toBe(first);
      expect(document.getElementById("tray-open-chat")).toBeNull();
      press("ArrowDown");
      reached.push(document.activeElement!.id);
      press("Enter");
      await waitFor(() => expect(document.activeElement).toBe(byId("tray-open-chat")));
      leave[i]();
    }
    // The same keys reach the same item each time, and never "Quit".
    expect(reached).toEqual(["tray-quick-actions", "tray-quick-actions", "tray-quick-actions"]);
    expect(bridge.callsOf("tray_menu_action")).toEqual([]);
    // A state it does not know keeps the item it had.
    raise("tray-main-window", "maybe");
    raise("tray-set-language", "en");
    expect(byId("tray-hide")).toBeTruthy();
  });

  it("hides itself on Escape", async () => {
    await renderMenu();
    fireEvent.keyDown(window, { key: "Enter" });
    expect(bridge.callsOf("hide_tray_menu")).toEqual([]);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(bridge.callsOf("hide_tray_menu")).toEqual([{}]));
  });

  it("keeps the keyboard on its item while the native side's news and the gateway's status change what it says", async () => {
    bridge.hold("gateway_status_cmd");
    render(<Root path="/tray-menu" />);
    open("en");
    const item = document.activeElement as HTMLElement;
    expect(item.id).toBe("tray-hide");
    // The main window hidden meanwhile: the same item turns into "Show Tovik", still holding the keyboard.
    raise("tray-main-window", "hidden");
    expect(document.activeElement).toBe(item);
    expect([item.id, item.textContent]).toEqual(["tray-show", "Show Tovik"]);
    raise("tray-menu-submenu-side", "left");
    // The read of the first opening answers, then the one asked for as the page was drawn, late: the later read
    // stands.
    const [first, second] = [bridge.take("gateway_status_cmd"), bridge.take("gateway_status_cmd")];
    await act(() => second.resolve({ kind: "running", port: 8642 }));
    expect(text("tray-gateway-status")).toBe("Gateway StatusRunning");
    await act(() => first.resolve({ kind: "idle" }));
    expect(text("tray-gateway-status")).toBe("Gateway StatusRunning");
    expect(document.activeElement).toBe(item);

    // The failure line's Details keeps the keyboard as it unfolds and folds the text.
    bridge.fail("tray_menu_action", "window not found: main");
    fireEvent.click(item);
    await waitFor(() => expect(byId("tray-error")).toBeTruthy());
    const details = within(byId("tray-error")).getByText("Details");
    details.focus();
    fireEvent.click(details);
    expect(text("tray-error")).toContain("window not found: main");
    fireEvent.click(details);
    expect(document.activeElement).toBe(details);
    expect(byId("tray-error").querySelector("details")?.open).toBe(false);
  });

  describe("with its window as wide as it asked", () => {
    // jsdom's window does not follow the size requests: the test sets its width.
    const setWidth = (width: number) =>
      Object.defineProperty(window, "innerWidth", { configurable: true, writable: true, value: width });
    const wide = window.innerWidth;
    afterEach(() => setWidth(wide));
    const placed = (id: string) => log.filter((line) => line.startsWith(`E2E at ${id} `)).length;

    it("says where its items are once the window has the width, at once or when it comes", async () => {
      setWidth(244);
      await renderMenu();
      await waitFor(() => expect(placed("tray-hide")).toBeGreaterThan(0));
      expect(placed("tray-show")).toBe(0);
      fireEvent.click(byId("tray-quick-actions"));
      await waitFor(() => expect(lastResize()).toEqual({ height: 212, width: 400 }));
      await act(async () => {});
      expect(placed("tray-open-chat")).toBe(0);
      setWidth(400);
      act(() => void window.dispatchEvent(new Event("resize")));
      expect(placed("tray-open-chat")).toBe(1);
      // Once said, a later change of width says nothing more.
      act(() => void window.dispatchEvent(new Event("resize")));
      expect(placed("tray-open-chat")).toBe(1);
    });
  });

  it("leaves nothing behind when it is taken away: no listener, no pending close, no class", async () => {
    const added = vi.spyOn(window, "addEventListener");
    const removed = vi.spyOn(window, "removeEventListener");
    const menu = render(<Root path="/tray-menu" />);
    await waitFor(() => expect(text("tray-gateway-status")).toContain("Running"));
    // The submenu open, a close pending and a size answered for a width the window does not have.
    open("en", "left");
    fireEvent.mouseEnter(byId("tray-quick-actions"), { clientX: 300, clientY: 120, screenX: 1300, screenY: 620 });
    fireEvent.mouseMove(byId("tray-quick-actions"), { clientX: 300, clientY: 120, screenX: 1300, screenY: 620 });
    vi.useFakeTimers();
    try {
      fireEvent.mouseEnter(byId("tray-quit"), { clientX: 270, clientY: 132, screenX: 1270, screenY: 632 });
      await act(async () => {});
      menu.unmount();
      const listeners = (spy: typeof added) => spy.mock.calls.map(([type, listener]) => [type, listener]);
      expect(listeners(added).length).toBeGreaterThan(0);
      expect(listeners(removed)).toEqual(expect.arrayContaining(listeners(added)));
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
    expect(document.documentElement.classList.contains("tray-window")).toBe(false);
    const calls = bridge.calls.length;
    open("fr");
    fireEvent.keyDown(window, { key: "Escape" });
    await act(async () => {});
    expect(bridge.calls).toHaveLength(calls);
  });
});
