import { createRoot } from "react-dom/client";
import { followContextMenu } from "../contextMenu";
import { PetOverlay } from "./PetOverlay";
import { TrayMenu } from "./TrayMenu";

// Renders the tray menu's or the pet's page into #root. These windows are loaded hidden at start and stay loaded,
// so their code is this module and what it imports, not the application's: the chat, its formatting and the
// settings held in each of them cost the web process about as much again as the main window's page.
export function mount(): void {
  followContextMenu(document);
  const root = document.getElementById("root");
  if (root) createRoot(root).render(location.pathname === "/tray-menu" ? <TrayMenu /> : <PetOverlay />);
}
