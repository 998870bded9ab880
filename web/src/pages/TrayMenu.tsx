// The tray popup ("/tray-menu"): a 244-px panel with the gateway's status, show or hide (whichever fits the main
// window: "Hide Tovik" while it is on the screen), a "Quick Actions" submenu (open chat, open settings) and quit. The
// window may not subscribe to events: the native side tells it the language, the main window's state and the
// submenu's side by DOM events raised by script, the language last on every opening. Every opening starts with the
// submenu closed and the keyboard on the panel's first item, so that the same keys reach the same item each time.
// After every change the page asks for its content's size; Escape hides it.
import "./TrayMenu.css";
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { commands, errorText, type TrayLanguage, type TrayMenuAction } from "../bridge";
import { e2eAt, e2eFocusLines, e2eLine, fingerprint } from "../e2e";
import { menuKeys } from "../components/keyboard";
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
function whenWidth(width: number, then: () => void): void {
  if (window.innerWidth === width) return then();
  const check = () => {
    if (window.innerWidth !== width) return;
    window.removeEventListener("resize", check);
    then();
  };
  window.addEventListener("resize", check);
}

export function TrayMenu() {
  const [language, setLanguage] = useState<TrayLanguage>("en");
  const [side, setSide] = useState<SubmenuSide>("right");
  const [submenuOpen, setSubmenuOpen] = useState(false);
  // Whether the submenu was opened from the keyboard: its first item then takes the keyboard.
  const [submenuByKey, setSubmenuByKey] = useState(false);
  // Counts the openings: each one reads the gateway's status again and sizes the popup anew.
  const [openings, setOpenings] = useState(0);
  // Whether the main window is on the screen, as the last opening said: only the item that fits is offered.
  const [mainShown, setMainShown] = useState(true);
  const [gateway, setGateway] = useState<GatewayReading>({ kind: "reading" });
  const [error, setError] = useState<string | null>(null);
  // The failure whose native text is unfolded: another failure starts folded.
  const [detailsOf, setDetailsOf] = useState<string | null>(null);
  const detailsOpen = error !== null && detailsOf === error;
  const root = useRef<HTMLDivElement>(null);
  // The window is transparent but for the panel and its submenu (TrayMenu.css), from the first frame drawn.
  useLayoutEffect(() => {
    document.documentElement.classList.add("tray-window");
    return () => document.documentElement.classList.remove("tray-window");
  }, []);
  const submenu = useRef<HTMLDivElement>(null);
  // The pointer's last two places on the screen (screen coordinates: the popup moves as the submenu opens), and the
  // pending close of a submenu that the pointer left on its way to it.
  const pointer = useRef<{ before: Point | null; now: Point | null }>({ before: null, now: null });
  const closing = useRef<number | null>(null);

  // Attached while the page commits, not after it paints: the popup is hidden until the first opening, a hidden page
  // may run its passive effects only once it is shown, and the opening's scripts come just before that.
  useLayoutEffect(() => {
    const onLanguage = (e: Event) => {
      setLanguage(trayLanguageOf((e as CustomEvent<unknown>).detail));
      setSubmenuOpen(false);
      setError(null);
      setOpenings((n) => n + 1);
    };
    const onSide = (e: Event) => {
      const s = submenuSideOf((e as CustomEvent<unknown>).detail);
      if (s) setSide(s);
    };
    const onMainWindow = (e: Event) => {
      const shown = mainShownOf((e as CustomEvent<unknown>).detail);
      if (shown !== null) setMainShown(shown);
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
    return () => {
      window.removeEventListener(trayDomEvents.setLanguage, onLanguage);
      window.removeEventListener(trayDomEvents.submenuSide, onSide);
      window.removeEventListener(trayDomEvents.mainWindow, onMainWindow);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  // Each opening puts the keyboard on the panel's first item (whatever had it when the popup was last hidden).
  useLayoutEffect(() => {
    if (openings === 0) return;
    root.current?.querySelector<HTMLElement>(".tray-panel [role='menuitem']")?.focus();
  }, [openings]);

  useEffect(() => {
    let gone = false;
    commands.gatewayStatus().then(
      (status) => !gone && setGateway({ kind: "read", status }),
      (e: unknown) => !gone && setGateway({ kind: "failed", error: errorText(e) }),
    );
    return () => void (gone = true);
  }, [openings]);

  const gatewayText = gatewayStatusText(language, gateway);
  useLayoutEffect(() => {
    if (!root.current) return;
    const height = contentHeight(root.current);
    const width = submenuOpen ? openSubmenuWidth : panelWidth;
    commands.trayMenuResize(height, width).then(
      () => {
        e2eLine("tray-menu", `sized ${language} ${side} ${submenuOpen ? "open" : "closed"} ${width}x${height}`);
        whenWidth(width, () => e2eAt(itemIds));
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [language, side, submenuOpen, openings, gatewayText, error, detailsOpen]);

  const keepSubmenu = () => {
    if (closing.current === null) return;
    window.clearTimeout(closing.current);
    closing.current = null;
  };
  useEffect(() => {
    if (!submenuOpen) keepSubmenu();
  }, [submenuOpen]);
  useEffect(() => keepSubmenu, []);
  useEffect(() => {
    if (submenuOpen && submenuByKey) document.getElementById("tray-open-chat")?.focus();
  }, [submenuOpen, submenuByKey]);

  const notePointer = (e: MouseEvent) => {
    const { now } = pointer.current;
    if (now && now.x === e.screenX && now.y === e.screenY) return;
    pointer.current = { before: now, now: { x: e.screenX, y: e.screenY } };
  };
  // Whether the pointer, arriving where e says, is on its way to the open submenu.
  const headingForSubmenu = (e: MouseEvent): boolean => {
    const box = submenu.current?.getBoundingClientRect();
    const { before, now } = pointer.current;
    const to = { x: e.screenX, y: e.screenY };
    const from = now && (now.x !== to.x || now.y !== to.y) ? now : before;
    if (!box || !from) return false;
    const dx = e.screenX - e.clientX;
    const dy = e.screenY - e.clientY;
    const onScreen = { left: box.left + dx, top: box.top + dy, right: box.right + dx, bottom: box.bottom + dy };
    return headsForSubmenu(from, to, onScreen, side);
  };
  // The pointer on another item of the panel closes the submenu: at once, or, while it travels towards the
  // submenu, once it has rested for a moment.
  const onOtherItem = (e: MouseEvent) => {
    if (!submenuOpen) return;
    keepSubmenu();
    if (!headingForSubmenu(e)) return setSubmenuOpen(false);
    closing.current = window.setTimeout(() => {
      closing.current = null;
      setSubmenuOpen(false);
    }, submenuGraceMs);
  };

  const act = (action: TrayMenuAction) => () => {
    setError(null);
    commands.trayMenuAction(action).catch((e: unknown) => setError(errorText(e)));
  };

  const dir = isRightToLeft(language) ? "rtl" : "ltr";
  const t = (key: Parameters<typeof trayText>[1]) => trayText(language, key);
  // A menu item: its id, the action it asks of the native side, and its label. An item of the panel closes the
  // submenu when the pointer comes to rest on it; an item of the submenu keeps it.
  const item = (id: string, action: TrayMenuAction, label: Parameters<typeof trayText>[1], inSubmenu = false) => (
    <button
      type="button"
      role="menuitem"
      id={id}
      onClick={act(action)}
      onMouseEnter={inSubmenu ? keepSubmenu : onOtherItem}
      onMouseMove={inSubmenu ? undefined : onOtherItem}
      {...e2eFocusLines(id)}
    >
      {t(label)}
    </button>
  );
  const quitLabel = t("tray.quitTovik");
  useEffect(() => e2eLine("tray-menu", `quit-label ${fingerprint(quitLabel)}`), [quitLabel]);

  return (
    // The panel keeps its place on the screen: it sits on the side away from the submenu. As in a desktop menu, the
    // submenu closes when the pointer rests on another item, not when it leaves the popup: the popup grows and moves
    // as the submenu opens, and the pointer may be outside it for a moment.
    <div ref={root} className={`tray-popup submenu-${side}`} role="main" dir="ltr" onMouseMoveCapture={notePointer}>
      <div
        className="tray-panel"
        role="menu"
        dir={dir}
        lang={language}
        data-window-shape
        onKeyDown={(e) => void menuKeys(e)}
      >
        <div className="tray-status" id="tray-gateway-status" role="presentation">
          <span className="tray-status-label">{t("tray.gatewayStatus")}</span>
          <span className={`tray-status-value ${gateway.kind === "read" ? gateway.status.kind : gateway.kind}`}>
            {gatewayText}
          </span>
        </div>
        <hr />
        {mainShown ? item("tray-hide", "hide", "tray.hideTovik") : item("tray-show", "show", "tray.showTovik")}
        <hr />
        <button
          type="button"
          role="menuitem"
          id="tray-quick-actions"
          aria-haspopup="menu"
          aria-expanded={submenuOpen}
          className="tray-submenu-opener"
          {...e2eFocusLines("tray-quick-actions")}
          onClick={() => setSubmenuOpen(true)}
          onMouseEnter={() => {
            keepSubmenu();
            setSubmenuOpen(true);
            setSubmenuByKey(false);
          }}
          onKeyDown={(e) => {
            const inward = side === "right" ? "ArrowRight" : "ArrowLeft";
            if (e.key === inward || e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              setSubmenuOpen(true);
              setSubmenuByKey(true);
            }
          }}
        >
          <span>{t("tray.quickActions")}</span>
          <span className="tray-chevron" aria-hidden="true">
            {side === "right" ? "›" : "‹"}
          </span>
        </button>
        <hr />
        <button
          type="button"
          role="menuitem"
          id="tray-quit"
          {...e2eFocusLines("tray-quit")}
          onClick={act("quit")}
          onMouseEnter={onOtherItem}
          onMouseMove={onOtherItem}
        >
          {quitLabel}
        </button>
        {error && (
          <p className="tray-error" id="tray-error" role="alert">
            {pageText(language, "failed")}{" "}
            <button
              type="button"
              className="tray-error-toggle"
              aria-expanded={detailsOpen}
              onClick={() => setDetailsOf(detailsOpen ? null : error)}
            >
              {pageText(language, "details")}
            </button>
            {detailsOpen && <span className="tray-error-details">{error}</span>}
          </p>
        )}
      </div>
      {submenuOpen && (
        <div
          ref={submenu}
          onMouseEnter={keepSubmenu}
          className="tray-submenu"
          role="menu"
          aria-labelledby="tray-quick-actions"
          onKeyDown={(e) => {
            if (menuKeys(e)) return;
            const outward = side === "right" ? "ArrowLeft" : "ArrowRight";
            if (e.key !== outward) return;
            e.preventDefault();
            setSubmenuOpen(false);
            document.getElementById("tray-quick-actions")?.focus();
          }}
          dir={dir}
          lang={language}
          data-window-shape
        >
          {item("tray-open-chat", "open-chat", "tray.openChat", true)}
          {item("tray-open-settings", "open-settings", "tray.openSettings", true)}
        </div>
      )}
    </div>
  );
}
