import { createRoot } from "react-dom/client";
import { followContextMenu } from "./contextMenu";
import { Root } from "./Root";

// Renders the window's page into #root.
export function mount(): void {
  followContextMenu(document);
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<Root path={location.pathname} />);
}
