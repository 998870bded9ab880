// What each window's path shows: the application in "main", the tray menu, and the pet in the overlay.
import { on } from "./bridge";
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
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { NativeStateProvider, useAgentStatus } from "./nativeState";
import { DROP_ELSEWHERE_NOTE, DropTargetContext, type DropHandler } from "./drops";
import { e2eAt, e2eAtAgain, e2eBox, e2eLine, e2eSwitchedOn } from "./e2e";
import { useNativeEvent } from "./hooks";
import { TrayMenu } from "./pages/TrayMenu";
import { TrayLanguageSetting } from "./components/TrayLanguageSetting";
import { ErrorLine } from "./components/ErrorLine";
import { openSettingsScreen, useTrayRequests, type Screen } from "./trayRequests";

export function Root({ path }: { path: string }) {
  if (path === "/tray-menu") return <TrayMenu />;
  if (path === "/pet-overlay") return <PetOverlay />;
  return (
    <WindowFrame title="Tovik">
      <NativeStateProvider>
        <MainWindow />
      </NativeStateProvider>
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
  const acp = useAgentStatus();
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
  // The drop targets of the screens that have one; a drop goes to the shown screen's.
  const drops = useRef(new Map<Screen, DropHandler>());
  const registerDrop = useCallback((id: Screen, handler: DropHandler | null) => {
    if (handler) drops.current.set(id, handler);
    else drops.current.delete(id);
  }, []);
  // What became of the last drop that no screen took, or why drops cannot be taken at all (failed); said on the
  // screen it was dropped on only.
  const [dropNote, setDropNote] = useState<{ screen: Screen; text: string; failed?: boolean } | null>(null);
  useNativeEvent(
    on.fileDrop,
    (paths) => {
      const target = drops.current.get(screen);
      if (target) target(paths);
      else setDropNote({ screen, text: DROP_ELSEWHERE_NOTE });
    },
    (text) => setDropNote({ screen, text: `Files dropped on the window cannot be taken: ${text}`, failed: true }),
  );
  // For the end-to-end tests: the screen shown, and where the status is, which no screen may push out of view.
  const shownBefore = useRef(false);
  useEffect(() => {
    e2eLine("screen", screen);
    // A screen shown again: every element asked for so far is said again where it is now.
    if (shownBefore.current) e2eAtAgain();
    else e2eAt(["auth-user", "acp-status", "gateway-status"]);
    shownBefore.current = true;
  }, [screen]);

  // For the end-to-end tests: a part of the window scrolled (a screen of panels, the status column) moves what it holds, so every
  // element asked for so far says again where it is once the scrolling has stopped.
  useEffect(() => {
    if (!e2eSwitchedOn()) return;
    let settle: ReturnType<typeof setTimeout> | undefined;
    const onScroll = (ev: Event) => {
      // The chat's log scrolls as answers come: it holds none of those elements.
      if (!(ev.target instanceof Element) || !ev.target.matches(".side, .side-status, .screen-page")) return;
      clearTimeout(settle);
      settle = setTimeout(e2eAtAgain, 100);
    };
    document.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("scroll", onScroll, true);
      clearTimeout(settle);
    };
  }, []);
  // For the end-to-end tests: where each navigation entry is, said again whenever the column's size changes.
  const nav = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el || !e2eSwitchedOn() || typeof ResizeObserver === "undefined") return;
    const say = () => {
      for (const button of el.querySelectorAll("button")) e2eBox("nav-box", button.id, button);
    };
    const observer = new ResizeObserver(say);
    observer.observe(el);
    observer.observe(el.parentElement!);
    return () => observer.disconnect();
  }, []);

  return (
    <div className="app">
      {/* The navigation and the account, the agent and the gateway stay in view whatever the screen; nothing else
          lives here. The navigation comes first and is always shown whole; the statuses and their failures take the
          room below it and scroll within it. */}
      <aside className="side" aria-label="Status">
        <nav className="screens" aria-label="Screens" ref={nav}>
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
        <div className="side-status" id="side-status">
          <ErrorLine id="tray-request-error" text={trayError} onDismiss={() => setTrayError(null)} />
          {dropNote?.screen === screen && dropNote.failed && (
            <ErrorLine id="drop-note" text={dropNote.text} onDismiss={() => setDropNote(null)} />
          )}
          {dropNote?.screen === screen && !dropNote.failed && (
            <p className="muted" id="drop-note" role="status">
              {dropNote.text}
            </p>
          )}
          <AccountPanel />
          <AgentPanel acp={acp} />
          <GatewayPanel />
        </div>
      </aside>
      <main className="main">
        {/* Every screen stays mounted, so that what it holds (the chat's sessions, an install under way, the share
            links) outlives a visit elsewhere; the screens not shown are inert: out of the Tab order, the access keys
            and the accessibility tree. */}
        <ScreenBox id="chat" shown={screen} className="screen" heading="Chat" drops={registerDrop}>
          <Chat agent={acp.status} shown={screen === "chat"} />
        </ScreenBox>
        <ScreenBox id="images" shown={screen} className="screen" heading="Images" drops={registerDrop}>
          <Images shown={screen === "images"} />
        </ScreenBox>
        <ScreenBox id="agents" shown={screen} className="screen" heading="Agents" drops={registerDrop}>
          <AgentsView />
        </ScreenBox>
        <ScreenBox id="sales-agent" shown={screen} className="screen-page" heading="Sales agent" drops={registerDrop}>
          <SalesAgentPanel />
        </ScreenBox>
        <ScreenBox
          id="settings"
          shown={screen}
          className="screen-page settings"
          label="Settings"
          drops={registerDrop}
          boxRef={settings}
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
        </ScreenBox>
      </main>
    </div>
  );
}

// One screen of the window: hidden and inert unless it is the one shown, and the place its drop target registers.
// heading: the screen's top-level heading, for a screen whose look has none of its own (read out, not shown).
function ScreenBox({
  id,
  shown,
  className,
  heading,
  label,
  drops,
  boxRef,
  children,
}: {
  id: Screen;
  shown: Screen;
  className: string;
  heading?: string;
  label?: string;
  drops: (id: Screen, handler: DropHandler | null) => void;
  boxRef?: React.Ref<HTMLDivElement>;
  children: ReactNode;
}) {
  const register = useCallback((handler: DropHandler | null) => drops(id, handler), [drops, id]);
  const hidden = shown !== id;
  const box = useRef<HTMLDivElement>(null);
  useImperativeHandle(boxRef, () => box.current!, []);
  // The engine still activates a control by its access key in an inert screen: that click is taken away before it
  // reaches the control's handler or its default action (a check box's tick).
  useEffect(() => {
    const el = box.current!;
    const swallow = (ev: Event) => {
      if (el.hidden) {
        ev.stopPropagation();
        ev.preventDefault();
      }
    };
    el.addEventListener("click", swallow, true);
    return () => el.removeEventListener("click", swallow, true);
  }, []);
  return (
    <DropTargetContext value={register}>
      <div
        className={className}
        id={"screen-box-" + id}
        aria-label={label}
        hidden={hidden}
        inert={hidden}
        ref={box}
        tabIndex={boxRef ? -1 : undefined}
      >
        {heading && <h1 className="visually-hidden">{heading}</h1>}
        {children}
      </div>
    </DropTargetContext>
  );
}
