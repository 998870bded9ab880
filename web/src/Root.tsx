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
import { SoulCard } from "./components/SoulCard";
import { WhatsappBridgeSection } from "./components/WhatsappBridgeSection";
import { WindowFrame } from "./components/TitleBar";
import { useEffect, useRef, useState } from "react";
import { e2eAt, e2eLine } from "./e2e";
import { useNativeStatus } from "./hooks";
import { TrayMenu } from "./pages/TrayMenu";
import { TrayLanguageSetting } from "./components/TrayLanguageSetting";
import { ErrorLine } from "./components/ErrorLine";
import { openSettingsScreen, useTrayRequests, type Screen } from "./trayRequests";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <TrayMenu />;
  if (path === "/pet-overlay") return <PetOverlay />;
  return (
    <WindowFrame title="Tovik">
      <MainWindow />
    </WindowFrame>
  );
}

// The working screens and the settings, in the order of the navigation: [screen, label, access key, title].
const SCREENS: Array<[Screen, string, string, string]> = [
  ["chat", "Chat", "c", "Chat with the agent (Alt+C)"],
  ["images", "Images", "i", "The image library (Alt+I)"],
  ["agents", "Agents", "g", "The installed agents (Alt+G)"],
  ["sales-agent", "Sales agent", "l", "The sales agent (Alt+L)"],
  ["settings", "Settings", "t", "Language, updates, connectors, the assistant, the pet (Alt+T)"],
];

function MainWindow() {
  const acp = useNativeStatus(commands.acpStatus, on.acpStatus, "agent status");
  const [screen, setScreen] = useState<Screen>("chat");
  const settings = useRef<HTMLDivElement>(null);
  const [trayError, setTrayError] = useState<string | null>(null);
  // The tray's "Open Settings": the settings screen, its first control taking the keyboard once it is shown.
  const [settingsAsked, setSettingsAsked] = useState(0);
  useTrayRequests({
    showScreen: setScreen,
    openSettings: () => {
      setScreen("settings");
      setSettingsAsked((n) => n + 1);
    },
    onError: setTrayError,
  });
  useEffect(() => {
    if (settingsAsked > 0) openSettingsScreen(settings.current);
  }, [settingsAsked]);
  // For the end-to-end tests: the screen shown, and where the status is, which no screen may push out of view.
  useEffect(() => {
    e2eLine("screen", screen);
    e2eAt(["auth-user", "acp-status", "gateway-status"]);
  }, [screen]);

  return (
    <div className="app">
      {/* The account, the agent and the gateway stay in view whatever the screen; nothing else lives here. */}
      <aside className="side" aria-label="Status">
        <AccountPanel />
        <AgentPanel acp={acp} />
        <GatewayPanel />
        <nav className="screens" aria-label="Screens">
          {SCREENS.map(([id, label, key, title]) => (
            <button
              key={id}
              type="button"
              id={"screen-" + id}
              accessKey={key}
              title={title}
              aria-current={screen === id}
              onClick={() => setScreen(id)}
            >
              {label}
            </button>
          ))}
        </nav>
        <ErrorLine id="tray-request-error" text={trayError} onDismiss={() => setTrayError(null)} />
      </aside>
      <main className="main">
        {/* The chat stays mounted while another screen is shown: its sessions live in it. */}
        <div className="screen" hidden={screen !== "chat"}>
          <Chat agent={acp.status} />
        </div>
        {screen === "images" && <Images />}
        {screen === "agents" && <AgentsView />}
        {/* The sales agent and the settings stay mounted too: their panels follow the native side's events (a
            connector's sign-in coming back, an update downloading) whichever screen is shown. */}
        <div className="screen-page" hidden={screen !== "sales-agent"}>
          <SalesAgentPanel />
        </div>
        <div
          className="screen-page settings"
          aria-label="Settings"
          hidden={screen !== "settings"}
          ref={settings}
          tabIndex={-1}
        >
          <h1>Settings</h1>
          <div className="settings-group">
            <h2 className="group-title">You and the agent</h2>
            <TrayLanguageSetting />
            <SoulCard place="settings" />
            <PetSettings />
          </div>
          <div className="settings-group">
            <h2 className="group-title">Connections</h2>
            <ConnectorsPanel />
            <McpServersSection />
            <WhatsappBridgeSection />
          </div>
          <div className="settings-group">
            <h2 className="group-title">Application</h2>
            <AppUpdatePanel />
            <AboutBox />
          </div>
        </div>
      </main>
    </div>
  );
}
