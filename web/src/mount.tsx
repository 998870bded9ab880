import { createRoot } from "react-dom/client";
import { Root } from "./Root";

// Renders the window's page into #root.
export function mount(): void {
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<Root path={location.pathname} />);
}
