// The main window's page: the navigation and the statuses beside the screen shown. The first screen (the chat) is
// there from the start; every other screen is made on its first visit, its code loaded then, and stays afterwards,
// so that what it holds (a form half filled, an install under way) outlives a visit elsewhere. A screen being made
// is laid out unseen, the screen before it still shown, until its code has loaded and what it shows has been read:
// it is shown whole, and nothing in it moves then for want of an answer.
import { Component, lazy, Suspense, type ComponentType } from "react";
import { on } from "./bridge";
import { AccountPanel } from "./components/AccountPanel";
import { AgentPanel } from "./components/AgentPanel";
import { Chat } from "./components/Chat";
import { GatewayPanel } from "./components/GatewayPanel";
import { WindowFrame } from "./components/TitleBar";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { NativeStateProvider, useAgentStatus } from "./nativeState";
import { DROP_ELSEWHERE_NOTE, DropTargetContext, type DropHandler } from "./drops";
import { e2eAt, e2eAtAgain, e2eBox, e2eFollowMoves, e2eLine, e2eSwitchedOn } from "./e2e";
import { watchChatLogEnd } from "./e2e/chatLogObserver";
import { useNativeEvent } from "./hooks";
import { ErrorLine } from "./components/ErrorLine";
import { FirstReads, FirstReadsProvider } from "./firstReads";
import { pageEndReason } from "./pageEnded";
import { useStartReads } from "./startReads";
import { openSettingsScreen, useTrayRequests, type Screen } from "./trayRequests";
import { failed, type Failed } from "./state/failureText";

// The screens made on their first visit, each from its own piece of code.
const Images = lazyScreen(
  () => import("./components/Images"),
  (m) => m.Images,
);
const AgentsView = lazyScreen(
  () => import("./components/AgentsView"),
  (m) => m.AgentsView,
);
const SalesAgentPanel = lazyScreen(
  () => import("./components/SalesAgentPanel"),
  (m) => m.SalesAgentPanel,
);
const Settings = lazyScreen(
  () => import("./components/Settings"),
  (m) => m.Settings,
);

// How long a screen being made waits for its first reads: a native side that does not answer by then leaves the
// screen shown without those answers.
export const FIRST_READS_LIMIT_MS = 10_000;

export function MainPage({ firstReadsLimitMs = FIRST_READS_LIMIT_MS }: { firstReadsLimitMs?: number }) {
  return (
    <WindowFrame title="Tovik">
      <NativeStateProvider>
        <MainWindow firstReadsLimitMs={firstReadsLimitMs} />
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

function MainWindow({ firstReadsLimitMs }: { firstReadsLimitMs: number }) {
  useStartReads();
  const acp = useAgentStatus();
  // The screen asked for (the navigation marks it at once) and the screen shown: the one asked for once it is ready
  // (its code loaded and its first reads answered), until then the one shown before.
  const [screen, setScreen] = useState<Screen>("chat");
  const [shown, setShown] = useState<Screen>("chat");
  // Each time a screen is asked for, even the one shown (left for a screen still being made and asked for again).
  const [asks, setAsks] = useState(0);
  const ask = useCallback((id: Screen) => {
    setScreen(id);
    setAsks((n) => n + 1);
  }, []);
  // The screens made so far: the chat, then each screen once shown. A page loaded again after its web process ended
  // makes them all, so that an operation the page before had started (an install, an update's download) is shown
  // again where it was started.
  const [made, setMade] = useState<ReadonlySet<Screen>>(
    () => new Set(pageEndReason() === null ? ["chat"] : SCREENS.map(([id]) => id)),
  );
  if (!made.has(screen)) setMade(new Set(made).add(screen));
  const settings = useRef<HTMLDivElement>(null);
  const [trayError, setTrayError] = useState<Failed | null>(null);
  // The tray's "Open Settings": the settings screen, its first control taking the keyboard once it is shown.
  const [settingsAsked, setSettingsAsked] = useState(0);
  // The screens ready to be shown: their code loaded, first drawn, and what they show read.
  const [ready, setReady] = useState<ReadonlySet<Screen>>(() => new Set());
  const markReady = useCallback((id: Screen) => setReady((r) => (r.has(id) ? r : new Set(r).add(id))), []);
  if (shown !== screen && ready.has(screen)) setShown(screen);
  const settingsShown = shown === "settings";
  useTrayRequests({
    showScreen: ask,
    openSettings: () => {
      ask("settings");
      setSettingsAsked((n) => n + 1);
    },
    onError: setTrayError,
  });
  // Once the settings are shown: the screen may still be being made when the tray asks.
  useEffect(() => {
    if (settingsAsked > 0 && settingsShown) openSettingsScreen(settings.current);
  }, [settingsAsked, settingsShown]);
  // The drop targets of the screens that have one; a drop goes to the shown screen's.
  const drops = useRef(new Map<Screen, DropHandler>());
  const registerDrop = useCallback((id: Screen, handler: DropHandler | null) => {
    if (handler) drops.current.set(id, handler);
    else drops.current.delete(id);
  }, []);
  // What became of the last drop that no screen took, or why drops cannot be taken at all (failed); said on the
  // screen it was dropped on only.
  const [dropNote, setDropNote] = useState<
    { screen: Screen; text: string; failed?: undefined } | { screen: Screen; failed: Failed } | null
  >(null);
  useNativeEvent(
    on.fileDrop,
    (paths) => {
      const target = drops.current.get(shown);
      if (target) target(paths);
      else setDropNote({ screen: shown, text: DROP_ELSEWHERE_NOTE });
    },
    (text) => {
      setDropNote({ screen: shown, failed: failed("Files dropped on the window cannot be taken", text) });
    },
  );
  // For the end-to-end tests: the screen shown, once it is ready (a key pressed for one of its controls before would
  // find nothing, a pointer aimed at one before its answers came could find another), and where the status is, which
  // no screen may push out of view.
  const shownBefore = useRef(false);
  const shownReady = ready.has(shown);
  const shownAsked = shownReady && shown === screen;
  useEffect(() => {
    if (!shownAsked) return;
    e2eLine("screen", shown);
    // A screen shown (again): every element asked for so far is said again where it is now.
    if (shownBefore.current) e2eAtAgain();
    else e2eAt(["auth-user", "acp-status", "gateway-status"]);
    shownBefore.current = true;
  }, [shown, shownAsked, asks]);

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
  // For the end-to-end tests: whether the chat log's last ended turn shows its end.
  useEffect(() => watchChatLogEnd(), []);
  // For the end-to-end tests: a status whose failure comes or goes moves the statuses below it.
  const sideStatus = useRef<HTMLDivElement>(null);
  useEffect(() => e2eFollowMoves(sideStatus.current!), []);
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

  // What every screen's box is told alike: the screen asked for and the one shown, which have been made, and where
  // each says it is ready and registers its drop target.
  const screenState = { asked: screen, shown, made, firstReadsLimitMs, onMade: markReady, drops: registerDrop };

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
              onClick={() => ask(id)}
            >
              {label}
            </button>
          ))}
        </nav>
        <div className="side-status" id="side-status" ref={sideStatus}>
          <ErrorLine id="tray-request-error" failure={trayError} onDismiss={() => setTrayError(null)} />
          {dropNote?.screen === shown && dropNote.failed && (
            <ErrorLine id="drop-note" failure={dropNote.failed} onDismiss={() => setDropNote(null)} />
          )}
          {dropNote?.screen === shown && !dropNote.failed && (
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
        {/* A screen once made stays mounted, so that what it holds (the chat's sessions, an install under way, the
            share links, a form half filled) outlives a visit elsewhere; the screens not shown are inert: out of the
            Tab order, the access keys and the accessibility tree. */}
        <ScreenBox {...screenState} id="chat" atStart className="screen" heading="Chat">
          <Chat agent={acp.status} shown={shown === "chat"} />
        </ScreenBox>
        <ScreenBox {...screenState} id="images" className="screen" heading="Images">
          <Images shown={shown === "images"} />
        </ScreenBox>
        <ScreenBox {...screenState} id="agents" className="screen" heading="Agents">
          <AgentsView />
        </ScreenBox>
        <ScreenBox {...screenState} id="sales-agent" className="screen-page" heading="Sales agent">
          <SalesAgentPanel />
        </ScreenBox>
        <ScreenBox {...screenState} id="settings" className="screen-page settings" label="Settings" boxRef={settings}>
          <Settings />
        </ScreenBox>
      </main>
    </div>
  );
}

// One screen of the window: hidden and inert unless it is the one shown, and the place its drop target registers;
// empty until it is first made (made holds it), its code loaded then. heading: the screen's top-level heading, for a
// screen whose look has none of its own (read out, not shown). onMade: called with its id once it is ready to be
// shown: its code loaded, first drawn, and the first reads of its parts answered (or firstReadsLimitMs passed). Until
// then a screen asked for is laid out where it will be shown, unseen and still hidden to everything else (the
// keyboard, the pointer, the accessibility tree). atStart: the chat, made with the page and shown at once.
function ScreenBox({
  id,
  asked,
  shown,
  made,
  firstReadsLimitMs,
  atStart = false,
  className,
  heading,
  label,
  drops,
  boxRef,
  onMade,
  children,
}: {
  id: Screen;
  asked: Screen;
  shown: Screen;
  made: ReadonlySet<Screen>;
  firstReadsLimitMs: number;
  atStart?: boolean;
  className: string;
  heading?: string;
  label?: string;
  drops: (id: Screen, handler: DropHandler | null) => void;
  boxRef?: React.Ref<HTMLDivElement>;
  onMade: (id: Screen) => void;
  children: ReactNode;
}) {
  const register = useCallback((handler: DropHandler | null) => drops(id, handler), [drops, id]);
  const hidden = shown !== id;
  const preparing = hidden && asked === id;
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
  // For the end-to-end tests: a part of the screen that changes size moves the elements below it.
  useEffect(() => e2eFollowMoves(box.current!), []);
  // What the screen's parts read first; the chat waits for nothing. Once drawn, the screen looks at what its parts
  // wait for; when there is something, it looks again once that has been answered and the answers drawn (the look
  // after the next draw, whose effects come after those of the parts drawn with the answers).
  const [reads] = useState(() => (atStart ? null : new FirstReads(firstReadsLimitMs)));
  useEffect(() => () => reads?.end(), [reads]);
  const [look, setLook] = useState(0);
  const drawn = useCallback(() => {
    const waiting = reads?.look() ?? null;
    if (waiting === null) onMade(id);
    else void waiting.then(() => setLook((n) => n + 1));
  }, [reads, onMade, id]);
  return (
    <DropTargetContext value={register}>
      <div
        className={preparing ? className + " preparing" : className}
        id={"screen-box-" + id}
        aria-label={label}
        hidden={hidden}
        inert={hidden}
        ref={box}
        tabIndex={boxRef ? -1 : undefined}
      >
        {heading && <h1 className="visually-hidden">{heading}</h1>}
        {made.has(id) && (
          <FirstReadsProvider value={reads}>
            <ScreenCode id={id} drawn={drawn}>
              <Suspense fallback={null}>
                {children}
                <Drawn look={look} onDrawn={drawn} />
              </Suspense>
            </ScreenCode>
          </FirstReadsProvider>
        )}
      </div>
    </DropTargetContext>
  );
}

// Says when the screen it is rendered in has been drawn (its code loaded and its first render done), and again at
// each new look: its effect comes after those of the screen's parts drawn before it.
function Drawn({ look = 0, onDrawn }: { look?: number; onDrawn: () => void }) {
  useEffect(() => onDrawn(), [look, onDrawn]);
  return null;
}

// A screen whose code could not be loaded.
class ScreenCodeMissing extends Error {}

// Loads a screen's code on its first use; a failure says which screen.
function lazyScreen<M, P extends object>(load: () => Promise<M>, pick: (m: M) => ComponentType<P>) {
  return lazy(async () => {
    let m: M;
    try {
      m = await load();
    } catch (e) {
      throw new ScreenCodeMissing(e instanceof Error ? e.message : String(e), { cause: e });
    }
    return { default: pick(m) };
  });
}

// In place of a screen whose code could not be loaded: one sentence that says so (the engine's own words go to the
// log). Any other failure of the screen goes on to the page as before.
class ScreenCode extends Component<{ id: Screen; drawn: () => void; children: ReactNode }, { missing: Error | null }> {
  state = { missing: null as Error | null };

  static getDerivedStateFromError(e: unknown) {
    return { missing: e instanceof Error ? e : new Error(String(e)) };
  }

  componentDidCatch(e: unknown) {
    if (e instanceof ScreenCodeMissing) console.error(`the ${this.props.id} screen's code did not load: ${e.message}`);
  }

  render() {
    const { missing } = this.state;
    if (missing === null) return this.props.children;
    if (!(missing instanceof ScreenCodeMissing)) throw missing;
    const label = SCREENS.find(([id]) => id === this.props.id)?.[1] ?? this.props.id;
    // Shown at once, whole: nothing else of the screen is there to wait for.
    return (
      <>
        <p className="error failure-line" id={`screen-${this.props.id}-failed`} role="alert">
          The {label} screen could not be loaded.
        </p>
        <Drawn onDrawn={this.props.drawn} />
      </>
    );
  }
}
