// What each window's path shows: the application in "main", placeholders in the tray menu and the pet overlay.
import { useEffect, useState } from "react";
import { commands, errorText, on } from "./bridge";
import { AccountPanel } from "./components/AccountPanel";
import { AgentPanel } from "./components/AgentPanel";
import { Chat } from "./components/Chat";
import { GatewayPanel } from "./components/GatewayPanel";
import { WindowFrame } from "./components/TitleBar";
import { useNativeStatus } from "./hooks";

export function Root({ path, platform }: { path: string; platform: Promise<string> }) {
  if (path === "/tray-menu") return <Placeholder id="tray-menu-placeholder" title="Tray menu" />;
  if (path === "/pet-overlay") return <Placeholder id="pet-overlay-placeholder" title="Pet" />;
  return (
    <WindowFrame title="Tovik">
      <MainWindow path={path} platform={platform} />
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

function MainWindow({ path, platform }: { path: string; platform: Promise<string> }) {
  const acp = useNativeStatus(commands.acpStatus, on.acpStatus, "agent status");
  const [shownPlatform, setShownPlatform] = useState("…");
  useEffect(() => {
    let gone = false;
    platform.then(
      (p) => !gone && setShownPlatform(p),
      (e: unknown) => !gone && setShownPlatform("unknown (" + errorText(e) + ")"),
    );
    return () => {
      gone = true;
    };
  }, [platform]);

  return (
    <div className="app">
      <aside className="side">
        <AccountPanel />
        <AgentPanel acp={acp} />
        <GatewayPanel />
        <footer className="muted">
          <span>
            Window path: <code id="path">{path}</code>
          </span>{" "}
          <span>
            Platform: <code id="platform">{shownPlatform}</code>
          </span>
        </footer>
      </aside>
      <main className="main">
        <Chat />
      </main>
    </div>
  );
}
