import { createRoot } from "react-dom/client";
import { followContextMenu } from "./contextMenu";
import { MainPage } from "./MainPage";

// Renders the main window's page into #root (the tray menu and the pet have their own, pages/mount.tsx).
export function mount(): void {
  followContextMenu(document);
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<MainPage />);
}
