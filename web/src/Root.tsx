// What each window's path shows: the application in "main", the tray menu, and the pet in the overlay.
import { commands, on } from "./bridge";
import { AboutBox } from "./components/AboutBox";
import { AccountPanel } from "./components/AccountPanel";
import { AgentPanel } from "./components/AgentPanel";
import { AgentsView } from "./components/AgentsView";
import { AppUpdatePanel } from "./components/AppUpdatePanel";
import { McpServersSection } from "./components/McpServersSection";
import { Chat } from "./components/Chat";
import { ConnectorsPanel } from "./components/ConnectorsPanel";
import { GatewayPanel } from "./components/GatewayPanel";
import { PetSettings } from "./components/PetSettings";
import { PetOverlay } from "./pages/PetOverlay";
import { Images } from "./components/Images";
import { SalesAgentPanel } from "./components/SalesAgentPanel";
import { WindowFrame } from "./components/TitleBar";
import { useRef, useState } from "react";
import { useNativeStatus } from "./hooks";
import { TrayMenu } from "./pages/TrayMenu";
import { TrayLanguageSetting } from "./components/TrayLanguageSetting";
import { ErrorLine } from "./components/ErrorLine";
import { openSettingsColumn, useTrayRequests, type Screen } from "./trayRequests";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <TrayMenu />;
  if (path === "/pet-overlay") return <PetOverlay />;
  return (
    <WindowFrame title="Tovik">
      <MainWindow />
    </WindowFrame>
  );
}

function MainWindow() {
  const acp = useNativeStatus(commands.acpStatus, on.acpStatus, "agent status");
  const [screen, setScreen] = useState<Screen>("chat");
  const settings = useRef<HTMLDivElement>(null);
  const [trayError, setTrayError] = useState<string | null>(null);
  useTrayRequests({
    showScreen: setScreen,
    openSettings: () => openSettingsColumn(settings.current),
    onError: setTrayError,
  });

  return (
    <div className="app">
      <aside className="side">
        <AccountPanel />
        <AgentPanel acp={acp} />
        <GatewayPanel />
        <button
          type="button"
          id="screen-agents"
          className="side-link"
          accessKey="g"
          title="The installed agents (Alt+G)"
          aria-current={screen === "agents"}
          onClick={() => setScreen("agents")}
        >
          Agents
        </button>
        <SalesAgentPanel />
        <ErrorLine id="tray-request-error" text={trayError} onDismiss={() => setTrayError(null)} />
        <div className="settings" aria-label="Settings" ref={settings} tabIndex={-1}>
          <TrayLanguageSetting />
          <AppUpdatePanel />
          <ConnectorsPanel />
          <McpServersSection />
          <AboutBox />
          <PetSettings />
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
        {screen === "agents" && <AgentsView />}
      </main>
    </div>
  );
}
