// The native side's state as the page knows it, kept in one store for the page's whole life: each status (the
// account, the agent's, the gateway's, the sales agent's, the installed agents, the bridge's, the tray's language)
// and each fixed value (the application's version, its build settings, the gateway's key) is asked for once and,
// for a status, followed by its events once, however many screens show it. Screens read it through the hooks
// below; a screen left and shown again finds it as it was. A command that changes a status puts its answer here,
// so every reader sees it, unless an event about the status came after the command was sent: the newest by when
// it was sent or came is shown, whatever order the answers and events arrive in.
//
// A window's page makes one store (NativeStateProvider); a component rendered without one (a test of the component
// alone) gets a store of its own.
import {
  createContext,
  createElement,
  useContext,
  useEffect,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import {
  commands,
  errorText,
  on,
  onSignOutEnded,
  type AgentStatusEvent,
  type AuthUser,
  type BridgeInfo,
  type InstalledAgent,
  type TrayLanguage,
} from "./bridge";
import { e2eLine } from "./e2e";
import { useFirstReads } from "./firstReads";
import { useFailureLine } from "./hooks";
import { failed, type Failed } from "./state/failureText";
import type { Unlisten } from "./ipc";
import { trayLanguageOf } from "./state/tray";

// The status, and the native side's text of the failure to read it or to follow it.
interface Snapshot<S> {
  status: S | null;
  readFailed: string | null;
  followFailed: string | null;
}

// How a status is followed once it has been asked for: set records a newer status (an event's), again asks for it
// anew (an event that says it changed without saying how), current is the status known now. Resolves to the end of
// the following.
export type Follow<S> = (set: (s: S) => void, again: () => Promise<void>, current: () => S | null) => Promise<Unlisten>;

class Entry<S> {
  snapshot: Snapshot<S> = { status: null, readFailed: null, followFailed: null };
  private readonly listeners = new Set<() => void>();
  // One count for every question or command sent and every event taken in: the status shown is the one of the
  // highest count (shownAt). An answer counts from when its question or command was sent, an event from when it came:
  // an answer whose command was sent before the last event came (or before a later command or question) is older than
  // what is shown, whatever order they arrive in, and is dropped; so is an answer to a question asked again since.
  private clock = 0;
  private shownAt = 0;
  private asked = 0;
  private asking: Promise<void> = Promise.resolve();
  private started = false;
  private stop: Unlisten | null = null;
  private gone = false;
  // Settled by the first answer to the question (or its failure), the first command's answer or the first event.
  private answeredOnce = false;
  private answer!: () => void;
  private readonly answered = new Promise<void>((resolve) => (this.answer = resolve));

  // query: null for a status that only its events tell, known as initial until the first of them.
  constructor(
    private readonly query: (() => Promise<S>) | null,
    private readonly follow: Follow<S> | null,
    initial: S | null = null,
  ) {
    this.snapshot = { ...this.snapshot, status: initial };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.start();
    return () => this.listeners.delete(listener);
  };

  read = (): Snapshot<S> => this.snapshot;

  // What a screen being made waits for before it is shown: the first answer, or null once it has come.
  firstAnswer(): Promise<void> | null {
    return this.answeredOnce ? null : this.answered;
  }

  // A status newer than any answer still on its way (an event's, or one the page itself knows now); the failed
  // reading it replaces is no longer shown.
  set = (status: S): void => {
    if (this.gone) return;
    this.shownAt = ++this.clock;
    this.update({ ...this.snapshot, status, readFailed: null });
    this.answeredNow();
  };

  // Sends a command that answers this status, and records the answer unless something newer was recorded since the
  // command was sent. Answers the command's answer, or its failure.
  command = async <T extends S>(send: () => Promise<T>): Promise<T> => {
    const sent = ++this.clock;
    const answer = await send();
    if (!this.gone && sent > this.shownAt) {
      this.shownAt = sent;
      this.update({ ...this.snapshot, status: answer, readFailed: null });
    }
    this.answeredNow();
    return answer;
  };

  // Asks anew; settles once the answer has been taken in (or dropped as older than what is known).
  again = (): Promise<void> => {
    if (this.started) return this.ask();
    this.start();
    return this.asking;
  };

  close(): void {
    this.gone = true;
    this.stop?.();
  }

  private update(next: Snapshot<S>) {
    this.snapshot = next;
    for (const l of Array.from(this.listeners)) l();
  }

  private answeredNow() {
    if (this.answeredOnce) return;
    this.answeredOnce = true;
    this.answer();
  }

  private ask(): Promise<void> {
    if (!this.query) return this.asking;
    const sent = ++this.clock;
    this.asked = sent;
    const current = () => !this.gone && sent === this.asked && sent > this.shownAt;
    this.asking = this.query().then(
      (status) => {
        if (current()) {
          this.shownAt = sent;
          this.update({ ...this.snapshot, status, readFailed: null });
        }
        this.answeredNow();
      },
      (e: unknown) => {
        if (current()) this.update({ ...this.snapshot, readFailed: errorText(e) });
        this.answeredNow();
      },
    );
    return this.asking;
  }

  private start() {
    if (this.started) return;
    this.started = true;
    this.follow?.(this.set, this.again, () => this.snapshot.status).then(
      (u) => (this.gone ? u() : (this.stop = u)),
      (e: unknown) => !this.gone && this.update({ ...this.snapshot, followFailed: errorText(e) }),
    );
    void this.ask();
  }
}

export class NativeStore {
  private readonly entries = new Map<unknown, Entry<unknown>>();
  private readonly others = new Map<unknown, { close(): void }>();

  // A keeper of the page's own that lives as long as the store (the connectors' cards), made at its first use.
  shared<T extends { close(): void }>(key: unknown, make: () => T): T {
    let o = this.others.get(key) as T | undefined;
    if (!o) {
      o = make();
      this.others.set(key, o);
    }
    return o;
  }

  // The entry of a query (one of the fixed functions of bridge.ts or of this file), made at its first use; a status
  // that has no query is known by its follow function, and is initial until its first event.
  entry<S>(query: () => Promise<S>, follow: Follow<S> | null): Entry<S>;
  entry<S>(query: null, follow: Follow<S>, initial: S): Entry<S>;
  entry<S>(query: (() => Promise<S>) | null, follow: Follow<S> | null, initial: S | null = null): Entry<S> {
    const key = query ?? follow;
    let e = this.entries.get(key) as Entry<S> | undefined;
    if (!e) {
      e = new Entry(query, follow, initial);
      this.entries.set(key, e as Entry<unknown>);
    }
    return e;
  }

  close(): void {
    for (const e of this.entries.values()) e.close();
    for (const o of this.others.values()) o.close();
  }
}

const StoreContext = createContext<NativeStore | null>(null);

export function NativeStateProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => new NativeStore());
  useEffect(() => () => store.close(), [store]);
  return createElement(StoreContext, { value: store }, children);
}

export function useNativeStore(): NativeStore {
  const shared = useContext(StoreContext);
  const [own] = useState(() => (shared ? null : new NativeStore()));
  useEffect(() => () => own?.close(), [own]);
  return shared ?? own!;
}

const idle = () => () => {};

// What a reader does with a status besides reading it: set records a status the page knows to be the newest;
// command sends a command that answers the status and records that answer unless an event (or a later command or
// question) came after the command was sent; again asks for it anew.
export interface NativeActions<S> {
  set: (s: S) => void;
  command: <T extends S>(send: () => Promise<T>) => Promise<T>;
  again: () => Promise<void>;
}

// A status as the store has it, with the native side's failures raw: for a reader that words them itself. Asked
// for only once wanted is true (a value only some readers need).
export function useNative<S>(
  query: () => Promise<S>,
  follow: Follow<S> | null,
  wanted = true,
): Snapshot<S> & NativeActions<S> {
  const entry = useNativeStore().entry(query, follow);
  const snapshot = useSyncExternalStore(wanted ? entry.subscribe : idle, entry.read);
  // A screen being made is shown once this has been read.
  const firstRead = useFirstReads();
  const answer = wanted ? entry.firstAnswer() : null;
  if (answer) firstRead(answer);
  return { ...snapshot, set: entry.set, command: entry.command, again: entry.again };
}

// A status that its events keep current. setStatus records a status the page knows to be the newest, command sends
// a command that answers it (see NativeActions), again reads it anew; error is the failure to read or follow it in
// words, readFailed the native side's text of a failed reading, until a reading or an event replaces it; setError
// shows a failure of this component's own instead of the reading's (null: none).
export function useNativeStatus<S>(
  query: () => Promise<S>,
  follow: Follow<S>,
  what: string,
): {
  status: S | null;
  setStatus: (s: S) => void;
  command: <T extends S>(send: () => Promise<T>) => Promise<T>;
  again: () => Promise<void>;
  readFailed: string | null;
  error: Failed | null;
  setError: (e: Failed | null) => void;
} {
  const native = useNative(query, follow);
  const [error, setError] = useFailureLine(
    native.followFailed !== null
      ? failed(`Could not follow the ${what}`, native.followFailed)
      : native.readFailed !== null
        ? failed(`Could not read the ${what}`, native.readFailed)
        : null,
  );
  return {
    status: native.status,
    setStatus: native.set,
    command: native.command,
    again: native.again,
    readFailed: native.readFailed,
    error,
    setError,
  };
}

// A value that does not change while the program runs (its version, its build settings): asked once, and only
// once wanted. error is the native side's text when it could not be read.
export function useNativeValue<S>(query: () => Promise<S>, wanted = true): { value: S | null; error: string | null } {
  const { status, readFailed } = useNative(query, null, wanted);
  return { value: status, error: readFailed };
}

// Follows several events as one: ended together; when one cannot be followed, the others are ended too.
async function followAll(...follows: Array<Promise<Unlisten>>): Promise<Unlisten> {
  const settled = await Promise.allSettled(follows);
  const stops = settled.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
  const refused = settled.find((s): s is PromiseRejectedResult => s.status === "rejected");
  if (refused) {
    for (const stop of stops) stop();
    throw refused.reason;
  }
  return () => stops.forEach((stop) => stop());
}

// ---- the statuses of the main window ------------------------------------------------------------------------

// Who is signed in (null: no one). expired: the native side said the session expired, and the page's sign-out has
// not ended yet; the user is kept for that sign-out, but counts as signed out.
export interface Account {
  user: AuthUser | null;
  expired: boolean;
}

export const readAccount = (): Promise<Account> =>
  commands.authGetUser().then((user) => ({ user: user ?? null, expired: false }));

// A sign-in made in the browser says who; an expired session keeps the user until the sign-out; after each sign-out
// of this page (ended or failed) the native side is asked again.
export const followAccount: Follow<Account> = (set, again, current) =>
  followAll(
    on.loginSuccess((user) => set({ user, expired: false })),
    on.forceSignOut(() => set({ user: current()?.user ?? null, expired: true })),
    Promise.resolve(onSignOutEnded(() => void again())),
  );

export function useAccount() {
  return useNative(readAccount, followAccount);
}

// Whether a user is signed in; null until known, and while it cannot be read.
export function useSignedIn(): boolean | null {
  const { status } = useAccount();
  return status === null ? null : status.user !== null && !status.expired;
}

export const useAgentStatus = () => useNativeStatus(commands.acpStatus, on.acpStatus, "agent status");

export const useGatewayStatus = () => useNativeStatus(commands.gatewayStatus, on.gatewayStatus, "gateway status");

export const useSalesAgentStatus = () =>
  useNativeStatus(commands.salesAgentInfo, on.salesAgentStatus, "sales agent's status");

// The installed agents: read again whenever an update has completed, and by whoever changed the list.
const followInstalledAgents: Follow<InstalledAgent[]> = (_, again) => on.agentUpdateComplete(() => void again());

export const useInstalledAgents = () => useNative(commands.listInstalledAgents, followInstalledAgents);

// Each installed agent's status, by its id: the native side has no question for them, only their events (an agent
// without one yet is not in the record).
export type AgentStatuses = Readonly<Record<string, AgentStatusEvent>>;

const followAgentStatuses: Follow<AgentStatuses> = (set, _, current) =>
  on.agentStatus((s) => {
    e2eLine("agent-status", `${s.agentId} ${s.status.kind}`);
    set({ ...current(), [s.agentId]: s });
  });

export function useAgentStatuses(): { statuses: AgentStatuses; followFailed: string | null } {
  const entry = useNativeStore().entry(null, followAgentStatuses, {});
  const { status, followFailed } = useSyncExternalStore(entry.subscribe, entry.read);
  return { statuses: status ?? {}, followFailed };
}

// The WhatsApp CRM bridge: no event tells of it; its switch answers the new state.
export const useBridgeInfo = () => useNative<BridgeInfo>(commands.salesAgentBridge, null);

// The language of the tray and the agent, as the native side keeps it; a change made elsewhere (the tray's own menu)
// is announced.
const readTrayLanguage = (): Promise<TrayLanguage> => commands.currentTrayLanguage().then(trayLanguageOf);

const followTrayLanguage: Follow<TrayLanguage> = (set) =>
  on.trayLanguageChanged((code) => {
    set(trayLanguageOf(code));
    e2eLine("language", "changed " + code);
  });

export const useTrayLanguage = () => useNative(readTrayLanguage, followTrayLanguage);
