// The tray popup's texts in the tray's four languages, and what the popup is told by the native side's scripts.
import type { GatewayStatus, TrayLanguage } from "../bridge";

export const trayLanguages: readonly TrayLanguage[] = ["en", "zh", "fr", "ar"];

// Each language by its own name, for the settings' choice.
export const trayLanguageNames: Readonly<Record<TrayLanguage, string>> = {
  en: "English",
  zh: "中文",
  fr: "Français",
  ar: "العربية",
};

export type TrayTextKey =
  | "tray.showTovik"
  | "tray.hideTovik"
  | "tray.gatewayStatus"
  | "tray.running"
  | "tray.quickActions"
  | "tray.openChat"
  | "tray.openSettings"
  | "tray.quitTovik";

// The native side's tray texts (the tooltips stay native).
const trayTexts: Readonly<Record<TrayLanguage, Readonly<Record<TrayTextKey, string>>>> = {
  en: {
    "tray.showTovik": "Show Tovik",
    "tray.hideTovik": "Hide Tovik",
    "tray.gatewayStatus": "Gateway Status",
    "tray.running": "Running",
    "tray.quickActions": "Quick Actions",
    "tray.openChat": "Open Chat",
    "tray.openSettings": "Open Settings",
    "tray.quitTovik": "Quit Tovik",
  },
  zh: {
    "tray.showTovik": "显示 Tovik",
    "tray.hideTovik": "隐藏 Tovik",
    "tray.gatewayStatus": "Gateway 状态",
    "tray.running": "运行中",
    "tray.quickActions": "快捷操作",
    "tray.openChat": "打开聊天",
    "tray.openSettings": "打开设置",
    "tray.quitTovik": "退出 Tovik",
  },
  fr: {
    "tray.showTovik": "Afficher Tovik",
    "tray.hideTovik": "Masquer Tovik",
    "tray.gatewayStatus": "État du Gateway",
    "tray.running": "En cours",
    "tray.quickActions": "Actions rapides",
    "tray.openChat": "Ouvrir la conversation",
    "tray.openSettings": "Ouvrir les paramètres",
    "tray.quitTovik": "Quitter Tovik",
  },
  ar: {
    "tray.showTovik": "إظهار Tovik",
    "tray.hideTovik": "إخفاء Tovik",
    "tray.gatewayStatus": "حالة Gateway",
    "tray.running": "قيد التشغيل",
    "tray.quickActions": "إجراءات سريعة",
    "tray.openChat": "فتح الدردشة",
    "tray.openSettings": "فتح الإعدادات",
    "tray.quitTovik": "إنهاء Tovik",
  },
};

// The popup's own words for the gateway's other states and for a failure, which the native table does not hold. The
// states are the main window's words (Running, Starting, Not running, Failed) in the popup's language.
type PageTextKey = "notRunning" | "starting" | "portInUse" | "failedState" | "unknown" | "failed" | "details";
const pageTexts: Readonly<Record<TrayLanguage, Readonly<Record<PageTextKey, string>>>> = {
  en: {
    notRunning: "Not running",
    starting: "Starting",
    portInUse: "Port {port} in use",
    failedState: "Failed",
    unknown: "Unknown",
    failed: "That did not work.",
    details: "Details",
  },
  zh: {
    notRunning: "未运行",
    starting: "启动中",
    portInUse: "端口 {port} 被占用",
    failedState: "失败",
    unknown: "未知",
    failed: "操作失败。",
    details: "详情",
  },
  fr: {
    notRunning: "Arrêté",
    starting: "Démarrage",
    portInUse: "Port {port} occupé",
    failedState: "Échec",
    unknown: "Inconnu",
    failed: "Cela n'a pas fonctionné.",
    details: "Détails",
  },
  ar: {
    notRunning: "غير قيد التشغيل",
    starting: "جارٍ البدء",
    portInUse: "المنفذ {port} مستخدم",
    failedState: "فشل",
    unknown: "غير معروف",
    failed: "تعذّر تنفيذ ذلك.",
    details: "التفاصيل",
  },
};

export function trayText(language: TrayLanguage, key: TrayTextKey): string {
  return trayTexts[language][key];
}

export function pageText(language: TrayLanguage, key: PageTextKey): string {
  return pageTexts[language][key];
}

// A language code as the native side sends it; anything else is English.
export function trayLanguageOf(code: unknown): TrayLanguage {
  return trayLanguages.includes(code as TrayLanguage) ? (code as TrayLanguage) : "en";
}

export function isRightToLeft(language: TrayLanguage): boolean {
  return language === "ar";
}

export type SubmenuSide = "left" | "right";

// The side a script names, or nothing for any other text.
export function submenuSideOf(detail: unknown): SubmenuSide | null {
  return detail === "left" || detail === "right" ? detail : null;
}

// Whether the main window is on the screen, from the detail of "tray-main-window"; null for anything else.
export function mainShownOf(detail: unknown): boolean | null {
  return detail === "shown" ? true : detail === "hidden" ? false : null;
}

// The DOM events that the native side raises in the popup by script: the popup may not subscribe to events.
export const trayDomEvents = {
  // On every opening, with the current language's code.
  setLanguage: "tray-set-language",
  // On every opening and every re-placement, with "left" or "right".
  submenuSide: "tray-menu-submenu-side",
  // On every opening, before the language: "shown" when the main window is on the screen, else "hidden".
  mainWindow: "tray-main-window",
} as const;

// What the popup knows of the gateway: not read yet, its status, or why it could not be read.
export type GatewayReading =
  { kind: "reading" } | { kind: "read"; status: GatewayStatus } | { kind: "failed"; error: string };

// The gateway's state in the popup's language; the native side's error texts are the main window's to show.
export function gatewayStatusText(language: TrayLanguage, reading: GatewayReading): string {
  if (reading.kind === "reading") return "…";
  if (reading.kind === "failed") return pageText(language, "unknown");
  const s = reading.status;
  switch (s.kind) {
    case "running":
      return trayText(language, "tray.running");
    case "starting":
      return pageText(language, "starting");
    case "idle":
      return pageText(language, "notRunning");
    case "conflict":
      return pageText(language, "portInUse").replace("{port}", String(s.port));
    case "error":
      return pageText(language, "failedState");
  }
}

// The popup's widths in logical px: the panel alone, and with the submenu beside it.
export const panelWidth = 244;
export const openSubmenuWidth = 400;

// How long the submenu stays open after the pointer, on its way to it, crossed another item: desktop menus keep
// it while the pointer travels towards it and close it once the pointer rests elsewhere.
export const submenuGraceMs = 300;
// Room around the submenu's near edge that still counts as heading for it, in px.
const aimSlack = 6;

export interface Point {
  x: number;
  y: number;
}
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// Whether the pointer, moving from `from` to `to`, heads for the open submenu: it arrives inside it, or moves
// towards its side within the triangle between where it was and the submenu's near edge.
export function headsForSubmenu(from: Point, to: Point, submenu: Box, side: SubmenuSide): boolean {
  if (to.x >= submenu.left && to.x <= submenu.right && to.y >= submenu.top && to.y <= submenu.bottom) return true;
  const edge = side === "left" ? submenu.right : submenu.left;
  const ahead = side === "left" ? from.x - edge : edge - from.x;
  const moved = side === "left" ? from.x - to.x : to.x - from.x;
  if (ahead <= 0 || moved <= 0) return false;
  const slope = (to.y - from.y) / moved;
  return slope >= (submenu.top - aimSlack - from.y) / ahead && slope <= (submenu.bottom + aimSlack - from.y) / ahead;
}
