import "./style.css";
import "./forms.css";
import "./a11y.css";
import { commands } from "./bridge";

// Every window asks for the platform once and says so on the console (the end-to-end tests wait for this line). The
// question goes out before the application's code is loaded: this entry holds the bridge and no more.
const platform = commands.appPlatform();
platform.then(
  (p) => console.log("app_platform: " + p + " (" + location.pathname + ")"),
  (e: unknown) => console.log("app_platform failed: " + String(e)),
);

// The tray menu and the pet load their own small page; every other path, the application. Each import stands alone,
// so that the build loads each page's own stylesheet with it (one import chosen between two was given the
// application's stylesheets only, and the pet and the tray menu were drawn without theirs).
function pageCode(): Promise<{ mount: () => void }> {
  if (location.pathname === "/tray-menu" || location.pathname === "/pet-overlay") return import("./pages/mount");
  return import("./mount");
}
pageCode().then(
  ({ mount }) => mount(),
  (e: unknown) => console.error("the page's code did not load: " + String(e)),
);
