// The native side's state as the page knows it, kept in one store for the page's whole life: each status (the
// agent's, the gateway's, the sales agent's) and each fixed value (the application's version, its build settings)
// is asked for once and, for a status, followed by its event once, however many screens show it. Screens read it
// through the hooks below; a screen left and shown again finds it as it was.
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
import { errorText } from "./bridge";
import type { Unlisten } from "./ipc";

// The status, and the native side's text of the failure to read it or to follow it.
interface Snapshot<S> {
  status: S | null;
  readFailed: string | null;
  followFailed: string | null;
}

class Entry<S> {
  snapshot: Snapshot<S> = { status: null, readFailed: null, followFailed: null };
  private readonly listeners = new Set<() => void>();
  // Whether an event (or a command's answer) came: the first answer of the query is older than any of them.
  private fresh = false;
  private started = false;
  private stop: Unlisten | null = null;
  private gone = false;

  constructor(
    private readonly query: () => Promise<S>,
    private readonly follow: ((handler: (s: S) => void) => Promise<Unlisten>) | null,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.start();
    return () => this.listeners.delete(listener);
  };

  read = (): Snapshot<S> => this.snapshot;

  set(status: S): void {
    this.fresh = true;
    this.update({ ...this.snapshot, status });
  }

  close(): void {
    this.gone = true;
    this.stop?.();
  }

  private update(next: Snapshot<S>) {
    this.snapshot = next;
    for (const l of Array.from(this.listeners)) l();
  }

  private start() {
    if (this.started) return;
    this.started = true;
    this.follow?.((s) => !this.gone && this.set(s)).then(
      (u) => (this.gone ? u() : (this.stop = u)),
      (e: unknown) => !this.gone && this.update({ ...this.snapshot, followFailed: errorText(e) }),
    );
    this.query().then(
      (s) => {
        if (!this.gone && !this.fresh) this.update({ ...this.snapshot, status: s });
      },
      (e: unknown) => !this.gone && this.update({ ...this.snapshot, readFailed: errorText(e) }),
    );
  }
}

export class NativeStore {
  private readonly entries = new Map<unknown, Entry<unknown>>();

  // The entry of a query (one of the fixed functions of bridge.ts), made at its first use.
  entry<S>(query: () => Promise<S>, follow: ((handler: (s: S) => void) => Promise<Unlisten>) | null): Entry<S> {
    let e = this.entries.get(query) as Entry<S> | undefined;
    if (!e) {
      e = new Entry(query, follow);
      this.entries.set(query, e);
    }
    return e;
  }

  close(): void {
    for (const e of this.entries.values()) e.close();
  }
}

const StoreContext = createContext<NativeStore | null>(null);

export function NativeStateProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => new NativeStore());
  useEffect(() => () => store.close(), [store]);
  return createElement(StoreContext, { value: store }, children);
}

function useStore(): NativeStore {
  const shared = useContext(StoreContext);
  const [own] = useState(() => (shared ? null : new NativeStore()));
  useEffect(() => () => own?.close(), [own]);
  return shared ?? own!;
}

// A status that its event keeps current. setStatus records a newer status (a command's answer); setError shows a
// failure of this component's own instead of the reading's (null: none).
export function useNativeStatus<S>(
  query: () => Promise<S>,
  follow: (handler: (s: S) => void) => Promise<Unlisten>,
  what: string,
): { status: S | null; setStatus: (s: S) => void; error: string | null; setError: (e: string | null) => void } {
  const entry = useStore().entry(query, follow);
  const snapshot = useSyncExternalStore(entry.subscribe, entry.read);
  const [own, setOwn] = useState<{ error: string | null } | null>(null);
  const failure =
    snapshot.followFailed !== null
      ? `Could not follow the ${what}: ${snapshot.followFailed}`
      : snapshot.readFailed !== null
        ? `Could not read the ${what}: ${snapshot.readFailed}`
        : null;
  return {
    status: snapshot.status,
    setStatus: (s) => entry.set(s),
    error: own ? own.error : failure,
    setError: (error) => setOwn({ error }),
  };
}

// A value that does not change while the program runs (its version, its build settings): asked once. error is
// the native side's text when it could not be read.
export function useNativeValue<S>(query: () => Promise<S>): { value: S | null; error: string | null } {
  const entry = useStore().entry(query, null);
  const { status, readFailed } = useSyncExternalStore(entry.subscribe, entry.read);
  return { value: status, error: readFailed };
}
