import "./style.css";
import { invoke } from "./ipc";

function field(label: string, id: string, text: string): HTMLParagraphElement {
  const line = document.createElement("p");
  const value = document.createElement("code");
  value.id = id;
  value.textContent = text;
  line.append(`${label}: `, value);
  return line;
}

const root = document.getElementById("root");
if (root) root.replaceChildren(field("Window path", "path", location.pathname), field("Platform", "platform", "…"));

invoke<string>("app_platform").then(
  (p) => {
    const shown = document.getElementById("platform");
    if (shown) shown.textContent = p;
    console.log("app_platform: " + p + " (" + location.pathname + ")");
  },
  (e: unknown) => console.log("app_platform failed: " + String(e)),
);
