// What "main" does when the tray asks: show a path ("tray:navigate"), open the settings ("tray:open-settings-dialog").
import { on } from "./bridge";
import { e2eLine } from "./e2e";
import { useNativeEvent } from "./hooks";
import { failed, type Failed } from "./state/failureText";

export type Screen = "chat" | "images" | "agents" | "sales-agent" | "settings";

// The screen a path names; nothing for a path the window does not have.
export function screenOfPath(path: string): Screen | null {
  switch (path) {
    case "/":
    case "/chat":
      return "chat";
    case "/images":
      return "images";
    case "/agents":
      return "agents";
    case "/sales-agent":
      return "sales-agent";
    case "/settings":
      return "settings";
    default:
      return null;
  }
}

const focusable = "select, input, textarea, button, [tabindex]:not([tabindex='-1'])";

// Gives the settings screen's first control the keyboard (the screen is shown from its top).
export function openSettingsScreen(settings: HTMLElement | null): void {
  if (!settings) return;
  settings.scrollTop = 0;
  const first = Array.from(settings.querySelectorAll<HTMLElement>(focusable)).find(
    (el) => !(el as HTMLButtonElement).disabled,
  );
  (first ?? settings).focus();
  e2eLine("settings", "opened " + (first?.id || "screen"));
}

export function useTrayRequests({
  showScreen,
  openSettings,
  onError,
}: {
  showScreen: (screen: Screen) => void;
  openSettings: () => void;
  onError: (failure: Failed) => void;
}): void {
  useNativeEvent(
    on.trayNavigate,
    (path) => {
      const screen = screenOfPath(path);
      if (screen) showScreen(screen);
      else onError(failed(null, `The tray asked for "${path}", which this window does not show.`));
    },
    (text) => onError(failed("The tray's requests to show the chat are not followed", text)),
  );
  useNativeEvent(
    on.trayOpenSettings,
    () => openSettings(),
    (text) => onError(failed("The tray's requests to open the settings are not followed", text)),
  );
}
