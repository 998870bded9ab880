// What each window's path shows: the application in "main", placeholders in the tray menu and the pet overlay.
import { commands, on } from "./bridge";
import { AccountPanel } from "./components/AccountPanel";
import { AgentPanel } from "./components/AgentPanel";
import { AppUpdatePanel } from "./components/AppUpdatePanel";
import { Chat } from "./components/Chat";
import { GatewayPanel } from "./components/GatewayPanel";
import { Images } from "./components/Images";
import { WindowFrame } from "./components/TitleBar";
import { useState } from "react";
import { useNativeStatus } from "./hooks";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <Placeholder id="tray-menu-placeholder" title="Tray menu" />;
  if (path === "/pet-overlay") return <Placeholder id="pet-overlay-placeholder" title="Pet" />;
  return (
    <WindowFrame title="Tovik">
      <MainWindow />
    </WindowFrame>
  );
}

function Placeholder({ id, title }: { id: string; title: string }) {
  return (
    <div id={id} className="placeholder">
      {title}
    </div>
  );
}

function MainWindow() {
  const acp = useNativeStatus(commands.acpStatus, on.acpStatus, "agent status");
  const [screen, setScreen] = useState<"chat" | "images">("chat");

  return (
    <div className="app">
      <aside className="side">
        <AccountPanel />
        <AgentPanel acp={acp} />
        <GatewayPanel />
        <div className="settings" aria-label="Settings">
          <AppUpdatePanel />
        </div>
      </aside>
      <main className="main">
        <nav className="screens">
          <button type="button" id="screen-chat" aria-current={screen === "chat"} onClick={() => setScreen("chat")}>
            Chat
          </button>
          <button
            type="button"
            id="screen-images"
            aria-current={screen === "images"}
            onClick={() => setScreen("images")}
          >
            Images
          </button>
        </nav>
        {/* The chat stays mounted while the images are shown: its sessions live in it. */}
        <div className="screen" hidden={screen !== "chat"}>
          <Chat agent={acp.status} />
        </div>
        {screen === "images" && <Images />}
      </main>
    </div>
  );
}
