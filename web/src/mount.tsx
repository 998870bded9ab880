import { startTransition } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./Root";

// Renders the window's page into #root. The first render is a transition: it yields to the page's other work (the
// answers to its first commands among them) instead of holding the page until the whole tree is drawn.
export function mount(): void {
  const root = document.getElementById("root");
  if (!root) return;
  const app = createRoot(root);
  startTransition(() => app.render(<Root path={location.pathname} />));
}
