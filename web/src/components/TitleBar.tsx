// The main window's frame, drawn by the page: the window has no decorations of the desktop's, so the user moves,
// minimises, maximises and closes it here.
import { useCallback, useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { commands, errorText } from "../bridge";
import { e2eLine } from "../e2e";
import { DRAG_THRESHOLD_PX } from "../pages/dom";
import "./TitleBar.css";
import { InlineFailure } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

// The pet's page moves its window the same way, and loads none of this module.
export { DRAG_THRESHOLD_PX };

export function WindowFrame({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="window-frame">
      <TitleBar title={title} />
      {children}
    </div>
  );
}

export function TitleBar({ title }: { title: string }) {
  const [maximized, setMaximized] = useState(false);
  const [error, setError] = useState<Failed | null>(null);
  const pressedAt = useRef<{ x: number; y: number } | null>(null);
  const known = useRef(false);

  // The window manager decides (a maximise may be refused, the desktop may maximise by a key of its own): the
  // native state is asked again whenever the page's size changes.
  const refresh = useCallback(() => {
    commands.windowIsMaximized().then(
      (now) => {
        if (known.current !== now) e2eLine("window", now ? "maximized" : "restored");
        known.current = now;
        setMaximized(now);
      },
      () => {},
    );
  }, []);
  useEffect(() => {
    refresh();
    window.addEventListener("resize", refresh);
    return () => window.removeEventListener("resize", refresh);
  }, [refresh]);

  function act(what: string, action: () => Promise<unknown>) {
    setError(null);
    action().then(
      () => e2eLine("window", what),
      (e: unknown) => setError(failed(`Could not ${what} the window`, errorText(e))),
    );
  }

  const toggleMaximized = () =>
    maximized ? act("restore", commands.windowUnmaximize) : act("maximize", commands.windowMaximize);

  // The bar's buttons never take the keyboard from the page on a click: a window closed with × and shown again
  // would have it on × otherwise, where the first space typed closes it again.
  const bar = useRef<HTMLElement>(null);
  const lastOutside = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && !bar.current?.contains(e.target)) lastOutside.current = e.target;
    };
    // A window that takes the keyboard again gives it to what had it on the page, never to a button of the bar
    // (reached with Tab before the window was closed or hidden from it).
    const onWindowFocus = () => {
      const at = document.activeElement;
      const back = lastOutside.current;
      if (!back?.isConnected || (at !== document.body && !bar.current?.contains(at))) return;
      back.focus();
    };
    document.addEventListener("focusin", onFocusIn);
    window.addEventListener("focus", onWindowFocus);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      window.removeEventListener("focus", onWindowFocus);
    };
  }, []);

  function onMouseDown(e: MouseEvent) {
    if (onControl(e)) e.preventDefault();
    pressedAt.current = e.button === 0 && !onControl(e) ? { x: e.screenX, y: e.screenY } : null;
  }

  function onMouseMove(e: MouseEvent) {
    const from = pressedAt.current;
    if (!from) return;
    if ((e.buttons & 1) === 0) {
      pressedAt.current = null;
      return;
    }
    if (Math.max(Math.abs(e.screenX - from.x), Math.abs(e.screenY - from.y)) < DRAG_THRESHOLD_PX) return;
    // The window manager takes the pointer from here on: the page sees no release.
    pressedAt.current = null;
    act("drag", commands.windowStartDragging);
  }

  function onDoubleClick(e: MouseEvent) {
    if (e.button !== 0 || onControl(e)) return;
    toggleMaximized();
  }

  return (
    <header
      className="title-bar"
      id="title-bar"
      ref={bar}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={() => (pressedAt.current = null)}
      onDoubleClick={onDoubleClick}
    >
      <span className="title-bar-title">{title}</span>
      {error && (
        <span className="title-bar-error" id="title-bar-error" role="alert">
          <InlineFailure failure={error} />
        </span>
      )}
      <div className="title-bar-controls">
        <button
          type="button"
          id="window-minimize"
          title="Minimise"
          aria-label="Minimise"
          onClick={() => act("minimize", commands.windowMinimize)}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1 5.5h8" />
          </svg>
        </button>
        <button
          type="button"
          id="window-maximize"
          title={maximized ? "Restore" : "Maximise"}
          aria-label={maximized ? "Restore" : "Maximise"}
          data-maximized={maximized}
          onClick={toggleMaximized}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            {maximized ? <path d="M1.5 3.5h5v5h-5zM3.5 3.5v-2h5v5h-2" /> : <path d="M1.5 1.5h7v7h-7z" />}
          </svg>
        </button>
        <button
          type="button"
          id="window-close"
          className="close"
          title="Close"
          aria-label="Close"
          onClick={() => act("close", commands.windowClose)}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
          </svg>
        </button>
      </div>
    </header>
  );
}

// Whether the pointer is on one of the bar's buttons (which take clicks, not drags).
function onControl(e: MouseEvent): boolean {
  return e.target instanceof Element && e.target.closest("button") !== null;
}
