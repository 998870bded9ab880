// Keyboard helpers shared by the page's dialogs and menus.
import type { KeyboardEvent } from "react";

const focusable =
  "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])";

// The elements of box that Tab reaches, in order.
export function tabStops(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(focusable));
}

// The keys of a dialog or viewer: Escape closes it, and Tab and Shift+Tab go round the elements inside it (the box
// itself when it has none) instead of leaving it for what lies behind.
export function dialogKeys(ev: KeyboardEvent<HTMLElement>, close: () => void): void {
  if (ev.key === "Escape") {
    ev.preventDefault();
    ev.stopPropagation();
    close();
    return;
  }
  if (ev.key !== "Tab") return;
  const box = ev.currentTarget;
  const stops = tabStops(box);
  ev.preventDefault();
  if (stops.length === 0) return box.focus();
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = ev.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
  stops[next].focus();
}

// Arrow keys in a menu: Down and Up move to the next and previous item (round the ends), Home and End to the first
// and last. Returns whether the key was one of these.
export function menuKeys(ev: KeyboardEvent<HTMLElement>): boolean {
  return menuKeysIn(ev.currentTarget, ev);
}

// The same for a key on the given menu, from the framework's events or the document's own (the pages drawn without
// the framework).
export function menuKeysIn(menu: HTMLElement, ev: { key: string; preventDefault(): void }): boolean {
  const items = Array.from(menu.querySelectorAll<HTMLElement>("[role='menuitem']")).filter(
    (el) => el.closest("[role='menu']") === menu,
  );
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  switch (ev.key) {
    case "ArrowDown":
      next = at < 0 || at === items.length - 1 ? 0 : at + 1;
      break;
    case "ArrowUp":
      next = at <= 0 ? items.length - 1 : at - 1;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = items.length - 1;
      break;
    default:
      return false;
  }
  ev.preventDefault();
  items[next].focus();
  return true;
}
