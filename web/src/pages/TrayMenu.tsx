// The tray popup ("/tray-menu"): a 244-px panel with the gateway's status, show and hide, a "Quick Actions"
// submenu (open chat, open settings) and quit. The window may not subscribe to events: the native side tells it the
// language and the submenu's side by DOM events raised by script, the language on every opening. After every
// change the page asks for its content's size; Escape hides it.
import "./TrayMenu.css";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { commands, errorText, type TrayLanguage, type TrayMenuAction } from "../bridge";
import { e2eAt, e2eLine, fingerprint } from "../e2e";
import {
  gatewayStatusText,
  isRightToLeft,
  openSubmenuWidth,
  pageText,
  panelWidth,
  submenuSideOf,
  trayDomEvents,
  trayLanguageOf,
  trayText,
  type GatewayReading,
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
  // Counts the openings: each one reads the gateway's status again and sizes the popup anew.
  const [openings, setOpenings] = useState(0);
  const [gateway, setGateway] = useState<GatewayReading>({ kind: "reading" });
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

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
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void commands.hideTrayMenu();
    };
    window.addEventListener(trayDomEvents.setLanguage, onLanguage);
    window.addEventListener(trayDomEvents.submenuSide, onSide);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener(trayDomEvents.setLanguage, onLanguage);
      window.removeEventListener(trayDomEvents.submenuSide, onSide);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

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
  }, [language, side, submenuOpen, openings, gatewayText, error]);

  const act = (action: TrayMenuAction) => () => {
    setError(null);
    commands.trayMenuAction(action).catch((e: unknown) => setError(errorText(e)));
  };

  const dir = isRightToLeft(language) ? "rtl" : "ltr";
  const t = (key: Parameters<typeof trayText>[1]) => trayText(language, key);
  // A plain menu item: its id, the action it asks of the native side, and its label.
  const item = (id: string, action: TrayMenuAction, label: Parameters<typeof trayText>[1]) => (
    <button type="button" role="menuitem" id={id} onClick={act(action)} onMouseEnter={() => setSubmenuOpen(false)}>
      {t(label)}
    </button>
  );
  const quitLabel = t("tray.quitTovik");
  useEffect(() => e2eLine("tray-menu", `quit-label ${fingerprint(quitLabel)}`), [quitLabel]);

  return (
    // The panel keeps its place on the screen: it sits on the side away from the submenu. As in a desktop menu, the
    // submenu closes when the pointer reaches another item, not when it leaves the popup: the popup grows and moves
    // as the submenu opens, and the pointer may be outside it for a moment.
    <div ref={root} className={`tray-popup submenu-${side}`} dir="ltr">
      <div className="tray-panel" role="menu" dir={dir} lang={language} data-window-shape>
        <div className="tray-status" id="tray-gateway-status" role="presentation">
          <span className="tray-status-label">{t("tray.gatewayStatus")}</span>
          <span
            className={`tray-status-value ${gateway.kind === "read" ? gateway.status.kind : gateway.kind}`}
            title={gateway.kind === "failed" ? gateway.error : undefined}
          >
            {gatewayText}
          </span>
        </div>
        <hr />
        {item("tray-show", "show", "tray.showTovik")}
        {item("tray-hide", "hide", "tray.hideTovik")}
        <hr />
        <button
          type="button"
          role="menuitem"
          id="tray-quick-actions"
          aria-haspopup="menu"
          aria-expanded={submenuOpen}
          className="tray-submenu-opener"
          onClick={() => setSubmenuOpen(true)}
          onMouseEnter={() => setSubmenuOpen(true)}
          onKeyDown={(e) => {
            const inward = side === "right" ? "ArrowRight" : "ArrowLeft";
            if (e.key === inward) setSubmenuOpen(true);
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
          onClick={act("quit")}
          onMouseEnter={() => setSubmenuOpen(false)}
        >
          {quitLabel}
        </button>
        {error && (
          <p className="tray-error" id="tray-error" role="alert">
            {pageText(language, "failed")}: {error}
          </p>
        )}
      </div>
      {submenuOpen && (
        <div
          className="tray-submenu"
          role="menu"
          aria-labelledby="tray-quick-actions"
          dir={dir}
          lang={language}
          data-window-shape
        >
          {item("tray-open-chat", "open-chat", "tray.openChat")}
          {item("tray-open-settings", "open-settings", "tray.openSettings")}
        </div>
      )}
    </div>
  );
}
