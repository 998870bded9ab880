import { followContextMenu } from "../contextMenu";
import { mountPetOverlay } from "./PetOverlay";
import { mountTrayMenu } from "./TrayMenu";

// Draws the tray menu's or the pet's page into #root. These windows are loaded hidden at start and stay loaded, so
// their code is this module and what it imports, not the application's: the chat, its formatting and the settings
// held in each of them cost the web process about as much again as the main window's page, and the UI framework
// alone most of what is left. These pages are drawn without it (nothing this module imports loads it).
export function mount(): void {
  followContextMenu(document);
  const root = document.getElementById("root");
  if (root) (location.pathname === "/tray-menu" ? mountTrayMenu : mountPetOverlay)(root);
}
