// The tray popup ("/tray-menu"): a 244-px panel with the gateway's status, show or hide (whichever fits the main
// window: "Hide Tovik" while it is on the screen), a "Quick Actions" submenu (open chat, open settings) and quit. The
// window may not subscribe to events: the native side tells it the language, the main window's state and the
// submenu's side by DOM events raised by script, the language last on every opening. Every opening starts with the
// submenu closed and the keyboard on the panel's first item, so that the same keys reach the same item each time.
// After every change the page asks for its content's size; Escape hides it.
// The page stays loaded, hidden, from the start: it builds its elements itself and updates them in place (the item
// holding the keyboard keeps it), and only the parts that come and go are added and removed.
import "./TrayMenu.css";
import { commands, errorText, type TrayLanguage, type TrayMenuAction } from "../bridge";
import { e2eAt, e2eFocusLines, e2eLine, fingerprint } from "../e2e";
import { FailureLine } from "../failureLine";
import {
  gatewayStatusText,
  headsForSubmenu,
  isRightToLeft,
  mainShownOf,
  openSubmenuWidth,
  pageText,
  panelWidth,
  submenuGraceMs,
  submenuSideOf,
  trayDomEvents,
  trayLanguageOf,
  trayText,
  type GatewayReading,
  type Point,
  type SubmenuSide,
} from "../state/tray";
import { menuKeysIn } from "../components/keyboard";
import { element, setAttribute, setText } from "./dom";

const itemIds = ["tray-show", "tray-hide", "tray-quick-actions", "tray-open-chat", "tray-open-settings", "tray-quit"];

// The height of what the popup shows: from its top to the lower of the panel's and the submenu's bottoms.
function contentHeight(root: HTMLElement): number {
  const top = root.getBoundingClientRect().top;
  let bottom = top;
  for (const part of Array.from(root.querySelectorAll<HTMLElement>(".tray-panel, .tray-submenu")))
    bottom = Math.max(bottom, part.getBoundingClientRect().bottom);
  return Math.ceil(bottom - top);
}

// Runs once the page's viewport has the width: the window follows a size request a moment after it is answered.
// pending holds the waits not over yet, for the page to end when it is taken away.
function whenWidth(width: number, then: () => void, pending: Set<() => void>): void {
  if (window.innerWidth === width) return then();
  const check = () => {
    if (window.innerWidth !== width) return;
    stop();
    then();
  };
  const stop = () => {
    window.removeEventListener("resize", check);
    pending.delete(stop);
  };
  window.addEventListener("resize", check);
  pending.add(stop);
}

interface TrayState {
  language: TrayLanguage;
  side: SubmenuSide;
  submenuOpen: boolean;
  // Whether the submenu was opened from the keyboard: its first item then takes the keyboard.
  submenuByKey: boolean;
  // Counts the openings: each one reads the gateway's status again and sizes the popup anew.
  openings: number;
  // Whether the main window is on the screen, as the last opening said: only the item that fits is offered.
  mainShown: boolean;
  gateway: GatewayReading;
  error: string | null;
  // Whether the failure's native text is unfolded (the popup is sized to it).
  detailsOpen: boolean;
}

type Label = Parameters<typeof trayText>[1];

// Draws the tray popup into box; answers the function that takes it away again with its listeners and timers.
export function mountTrayMenu(box: HTMLElement): () => void {
  let state: TrayState = {
    language: "en",
    side: "right",
    submenuOpen: false,
    submenuByKey: false,
    openings: 0,
    mainShown: true,
    gateway: { kind: "reading" },
    error: null,
    detailsOpen: false,
  };
  let gone = false;
  const t = (key: Label) => trayText(state.language, key);
  const gatewayText = (s: TrayState) => gatewayStatusText(s.language, s.gateway);

  // The window is transparent but for the panel and its submenu (TrayMenu.css), from the first frame drawn.
  document.documentElement.classList.add("tray-window");

  // The pointer's last two places on the screen (screen coordinates: the popup moves as the submenu opens), and the
  // pending close of a submenu that the pointer left on its way to it.
  let pointer: { before: Point | null; now: Point | null } = { before: null, now: null };
  let closing: number | null = null;
  const keepSubmenu = () => {
    if (closing === null) return;
    window.clearTimeout(closing);
    closing = null;
  };
  const notePointer = (e: MouseEvent) => {
    const { now } = pointer;
    if (now && now.x === e.screenX && now.y === e.screenY) return;
    pointer = { before: now, now: { x: e.screenX, y: e.screenY } };
  };
  // Whether the pointer, arriving where e says, is on its way to the open submenu.
  const headingForSubmenu = (e: MouseEvent): boolean => {
    const box = submenu?.getBoundingClientRect();
    const { before, now } = pointer;
    const to = { x: e.screenX, y: e.screenY };
    const from = now && (now.x !== to.x || now.y !== to.y) ? now : before;
    if (!box || !from) return false;
    const dx = e.screenX - e.clientX;
    const dy = e.screenY - e.clientY;
    const onScreen = { left: box.left + dx, top: box.top + dy, right: box.right + dx, bottom: box.bottom + dy };
    return headsForSubmenu(from, to, onScreen, state.side);
  };
  // The pointer on another item of the panel closes the submenu: at once, or, while it travels towards the
  // submenu, once it has rested for a moment.
  const onOtherItem = (e: MouseEvent) => {
    if (!state.submenuOpen) return;
    keepSubmenu();
    if (!headingForSubmenu(e)) return set({ submenuOpen: false });
    closing = window.setTimeout(() => {
      closing = null;
      set({ submenuOpen: false });
    }, submenuGraceMs);
  };

  const act = (action: TrayMenuAction) => {
    set({ error: null });
    commands.trayMenuAction(action).catch((e: unknown) => set({ error: errorText(e) }));
  };

  // A menu item: its id, the action it asks of the native side when clicked. An item of the panel closes the
  // submenu when the pointer comes to rest on it; an item of the submenu keeps it.
  const item = (id: string, action: () => TrayMenuAction, inSubmenu = false) => {
    const button = element("button", { type: "button", role: "menuitem", id });
    button.addEventListener("click", () => act(action()));
    if (inSubmenu) button.addEventListener("mouseenter", keepSubmenu);
    else {
      button.addEventListener("mouseenter", onOtherItem);
      button.addEventListener("mousemove", onOtherItem);
    }
    // The show or hide item changes its id with the main window's state: its lines name the id it has.
    e2eFocusLines(id);
    button.addEventListener("focus", () => e2eFocusLines(button.id).onFocus());
    button.addEventListener("blur", () => e2eFocusLines(button.id).onBlur());
    return button;
  };

  // The panel keeps its place on the screen: it sits on the side away from the submenu. As in a desktop menu, the
  // submenu closes when the pointer rests on another item, not when it leaves the popup: the popup grows and moves
  // as the submenu opens, and the pointer may be outside it for a moment.
  const popup = element("div", { class: "tray-popup", role: "main", dir: "ltr" });
  popup.addEventListener("mousemove", notePointer, true);
  const panel = element("div", {
    class: "tray-panel",
    role: "menu",
    dir: "ltr",
    lang: state.language,
    "data-window-shape": "true",
  });
  panel.addEventListener("keydown", (e) => void menuKeysIn(panel, e));
  const statusLabel = element("span", { class: "tray-status-label" });
  const statusValue = element("span");
  const status = element(
    "div",
    { class: "tray-status", id: "tray-gateway-status", role: "presentation" },
    statusLabel,
    statusValue,
  );
  // One element for show and hide, as the main window's state turns it from one into the other; its focus lines
  // follow either id.
  const showOrHide = item(state.mainShown ? "tray-hide" : "tray-show", () => (state.mainShown ? "hide" : "show"));
  e2eFocusLines(state.mainShown ? "tray-show" : "tray-hide");
  const quickLabel = element("span");
  const chevron = element("span", { class: "tray-chevron", "aria-hidden": "true" });
  const quick = element(
    "button",
    {
      type: "button",
      role: "menuitem",
      id: "tray-quick-actions",
      "aria-haspopup": "menu",
      "aria-expanded": "false",
      class: "tray-submenu-opener",
    },
    quickLabel,
    chevron,
  );
  const quickFocus = e2eFocusLines("tray-quick-actions");
  quick.addEventListener("focus", quickFocus.onFocus);
  quick.addEventListener("blur", quickFocus.onBlur);
  quick.addEventListener("click", () => set({ submenuOpen: true }));
  quick.addEventListener("mouseenter", () => {
    keepSubmenu();
    set({ submenuOpen: true, submenuByKey: false });
  });
  quick.addEventListener("keydown", (e) => {
    const inward = state.side === "right" ? "ArrowRight" : "ArrowLeft";
    if (e.key === inward || e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      set({ submenuOpen: true, submenuByKey: true });
    }
  });
  const quit = item("tray-quit", () => "quit");
  panel.append(status, element("hr"), showOrHide, element("hr"), quick, element("hr"), quit);
  popup.append(panel);

  // The failure line and the submenu, while they are shown.
  let errorLine: { line: HTMLParagraphElement; parts: FailureLine } | null = null;
  let submenu: HTMLDivElement | null = null;

  const makeErrorLine = () => {
    const parts = new FailureLine(element("span"), (open) => set({ detailsOpen: open }));
    const line = element("p", { class: "tray-error", id: "tray-error", role: "alert" }, parts.box);
    return { line, parts };
  };

  const makeSubmenu = () => {
    const menu = element("div", {
      class: "tray-submenu",
      role: "menu",
      "aria-labelledby": "tray-quick-actions",
      dir: "ltr",
      lang: state.language,
      "data-window-shape": "true",
    });
    menu.addEventListener("mouseenter", keepSubmenu);
    menu.addEventListener("keydown", (e) => {
      if (menuKeysIn(menu, e)) return;
      const outward = state.side === "right" ? "ArrowLeft" : "ArrowRight";
      if (e.key !== outward) return;
      e.preventDefault();
      set({ submenuOpen: false });
      document.getElementById("tray-quick-actions")?.focus();
    });
    menu.append(
      item("tray-open-chat", () => "open-chat", true),
      item("tray-open-settings", () => "open-settings", true),
    );
    return menu;
  };

  // Brings the elements to the state: texts and attributes in place.
  const draw = () => {
    const s = state;
    const dir = isRightToLeft(s.language) ? "rtl" : "ltr";
    setAttribute(popup, "class", `tray-popup submenu-${s.side}`);
    setAttribute(panel, "dir", dir);
    setAttribute(panel, "lang", s.language);
    setText(statusLabel, t("tray.gatewayStatus"));
    setAttribute(
      statusValue,
      "class",
      `tray-status-value ${s.gateway.kind === "read" ? s.gateway.status.kind : s.gateway.kind}`,
    );
    setText(statusValue, gatewayText(s));
    setAttribute(showOrHide, "id", s.mainShown ? "tray-hide" : "tray-show");
    setText(showOrHide, t(s.mainShown ? "tray.hideTovik" : "tray.showTovik"));
    setAttribute(quick, "aria-expanded", String(s.submenuOpen));
    setText(quickLabel, t("tray.quickActions"));
    setText(chevron, s.side === "right" ? "›" : "‹");
    setText(quit, t("tray.quitTovik"));

    if (s.error === null) {
      errorLine?.line.remove();
      errorLine = null;
    } else {
      if (!errorLine) {
        errorLine = makeErrorLine();
        panel.append(errorLine.line);
      }
      errorLine.parts.show({
        sentence: pageText(s.language, "failed"),
        details: s.error,
        detailsLabel: pageText(s.language, "details"),
      });
    }

    if (!s.submenuOpen) {
      submenu?.remove();
      submenu = null;
    } else {
      if (!submenu) {
        submenu = makeSubmenu();
        popup.append(submenu);
      }
      setAttribute(submenu, "dir", dir);
      setAttribute(submenu, "lang", s.language);
      setText(submenu.children[0], t("tray.openChat"));
      setText(submenu.children[1], t("tray.openSettings"));
    }
  };

  // Each opening reads the gateway's status; the answer to an earlier opening's read is dropped.
  let reads = 0;
  const readGateway = () => {
    const read = ++reads;
    commands.gatewayStatus().then(
      (status) => {
        if (read === reads) set({ gateway: { kind: "read", status } });
      },
      (e: unknown) => {
        if (read === reads) set({ gateway: { kind: "failed", error: errorText(e) } });
      },
    );
  };

  // What the popup's size depends on; it asks for its size again whenever one of these changes.
  const sizeKey = (s: TrayState) => [
    s.language,
    s.side,
    s.submenuOpen,
    s.openings,
    gatewayText(s),
    s.error,
    s.detailsOpen,
  ];
  const waits = new Set<() => void>();
  const resize = () => {
    const height = contentHeight(popup);
    const { language, side, submenuOpen } = state;
    const width = submenuOpen ? openSubmenuWidth : panelWidth;
    commands.trayMenuResize(height, width).then(
      () => {
        e2eLine("tray-menu", `sized ${language} ${side} ${submenuOpen ? "open" : "closed"} ${width}x${height}`);
        if (!gone) whenWidth(width, () => e2eAt(itemIds), waits);
      },
      (e: unknown) => set({ error: errorText(e) }),
    );
  };

  // What follows a change, once the elements show it (before: the state before it; null when the page is drawn
  // first): each step only when what it depends on changed.
  const changed = <T>(before: TrayState | null, of: (s: TrayState) => T) =>
    before === null || !Object.is(of(before), of(state));
  const after = (before: TrayState | null) => {
    // Each opening puts the keyboard on the panel's first item (whatever had it when the popup was last hidden).
    if (state.openings !== 0 && changed(before, (s) => s.openings))
      panel.querySelector<HTMLElement>("[role='menuitem']")?.focus();
    const size = sizeKey(state);
    if (before === null || sizeKey(before).some((v, i) => !Object.is(v, size[i]))) resize();
    if (changed(before, (s) => s.openings)) readGateway();
    if (!state.submenuOpen && changed(before, (s) => s.submenuOpen)) keepSubmenu();
    if (
      state.submenuOpen &&
      state.submenuByKey &&
      (changed(before, (s) => s.submenuOpen) || changed(before, (s) => s.submenuByKey))
    )
      document.getElementById("tray-open-chat")?.focus();
    const quitLabel = (s: TrayState) => trayText(s.language, "tray.quitTovik");
    if (changed(before, quitLabel)) e2eLine("tray-menu", `quit-label ${fingerprint(quitLabel(state))}`);
  };

  function set(change: Partial<TrayState>) {
    if (gone) return;
    const before = state;
    state = { ...state, ...change };
    draw();
    after(before);
  }

  // Attached as the page is drawn: the popup is hidden until the first opening, and a hidden page may run later
  // work only once it is shown, while the opening's scripts come just before that.
  const onLanguage = (e: Event) =>
    set({
      language: trayLanguageOf((e as CustomEvent<unknown>).detail),
      submenuOpen: false,
      error: null,
      openings: state.openings + 1,
    });
  const onSide = (e: Event) => {
    const side = submenuSideOf((e as CustomEvent<unknown>).detail);
    if (side) set({ side });
  };
  const onMainWindow = (e: Event) => {
    const shown = mainShownOf((e as CustomEvent<unknown>).detail);
    if (shown !== null) set({ mainShown: shown });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    void commands.hideTrayMenu();
  };
  window.addEventListener(trayDomEvents.setLanguage, onLanguage);
  window.addEventListener(trayDomEvents.submenuSide, onSide);
  window.addEventListener(trayDomEvents.mainWindow, onMainWindow);
  window.addEventListener("keydown", onKey);

  draw();
  box.append(popup);
  after(null);

  return () => {
    gone = true;
    window.removeEventListener(trayDomEvents.setLanguage, onLanguage);
    window.removeEventListener(trayDomEvents.submenuSide, onSide);
    window.removeEventListener(trayDomEvents.mainWindow, onMainWindow);
    window.removeEventListener("keydown", onKey);
    keepSubmenu();
    for (const stop of Array.from(waits)) stop();
    popup.remove();
    document.documentElement.classList.remove("tray-window");
  };
}
