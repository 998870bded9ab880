// What each window's path shows: the application in "main", placeholders in the tray menu and the pet overlay.
import { commands, on } from "./bridge";
import { AccountPanel } from "./components/AccountPanel";
import { AgentPanel } from "./components/AgentPanel";
import { AppUpdatePanel } from "./components/AppUpdatePanel";
import { Chat } from "./components/Chat";
import { GatewayPanel } from "./components/GatewayPanel";
import { WindowFrame } from "./components/TitleBar";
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
        <Chat agent={acp.status} />
      </main>
    </div>
  );
}
