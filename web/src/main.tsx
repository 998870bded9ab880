import "./style.css";
import type { ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "./bridge";

// Each window loads the module of its own page only: the tray menu and the pet overlay never parse the application.
function pageOf(path: string): Promise<ReactElement> {
  if (path === "/tray-menu") return import("./pages/TrayMenu").then(({ TrayMenu }) => <TrayMenu />);
  if (path === "/pet-overlay") return import("./pages/PetOverlay").then(({ PetOverlay }) => <PetOverlay />);
  return import("./Root").then(({ Root }) => <Root path={path} />);
}

pageOf(location.pathname).then(
  (page) => {
    // Every window asks for the platform once its page is there and says so on the console (the end-to-end tests
    // wait for this line).
    const platform = commands.appPlatform();
    platform.then(
      (p) => console.log("app_platform: " + p + " (" + location.pathname + ")"),
      (e: unknown) => console.log("app_platform failed: " + String(e)),
    );
    const root = document.getElementById("root");
    if (root) createRoot(root).render(page);
  },
  (e: unknown) => console.log("page failed to load: " + String(e)),
);
