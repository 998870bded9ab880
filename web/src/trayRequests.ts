// What "main" does when the tray asks: show a path ("tray:navigate"), open the settings ("tray:open-settings-dialog").
import { on } from "./bridge";
import { e2eLine } from "./e2e";
import { useNativeEvent } from "./hooks";

export type Screen = "chat" | "images" | "agents";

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
    default:
      return null;
  }
}

const focusable = "select, input, textarea, button, [tabindex]:not([tabindex='-1'])";

// Brings the settings column into view and gives its first control the keyboard.
export function openSettingsColumn(settings: HTMLElement | null): void {
  if (!settings) return;
  settings.scrollIntoView?.({ block: "start" });
  const first = Array.from(settings.querySelectorAll<HTMLElement>(focusable)).find(
    (el) => !(el as HTMLButtonElement).disabled,
  );
  (first ?? settings).focus();
  e2eLine("settings", "opened " + (first?.id || "column"));
}

export function useTrayRequests({
  showScreen,
  openSettings,
  onError,
}: {
  showScreen: (screen: Screen) => void;
  openSettings: () => void;
  onError: (text: string) => void;
}): void {
  useNativeEvent(
    on.trayNavigate,
    (path) => {
      const screen = screenOfPath(path);
      if (screen) showScreen(screen);
      else onError(`The tray asked for "${path}", which this window does not show.`);
    },
    (text) => onError(`The tray's requests to show the chat are not followed: ${text}`),
  );
  useNativeEvent(
    on.trayOpenSettings,
    () => openSettings(),
    (text) => onError(`The tray's requests to open the settings are not followed: ${text}`),
  );
}
