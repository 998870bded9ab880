import "./style.css";
import { createRoot } from "react-dom/client";
import { commands } from "./bridge";
import { Root } from "./Root";

// Every window asks for the platform once and says so on the console (the end-to-end tests wait for this line).
const platform = commands.appPlatform();
platform.then(
  (p) => console.log("app_platform: " + p + " (" + location.pathname + ")"),
  (e: unknown) => console.log("app_platform failed: " + String(e)),
);

const root = document.getElementById("root");
if (root) createRoot(root).render(<Root path={location.pathname} />);
