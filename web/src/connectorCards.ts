// The managed connectors' local states as the Connectors cards show them, kept for the main window's whole life
// whether or not the settings are shown: each state is read at start, and a callback link from the browser makes
// its connector watched (read again every interval until the state changes or the limit has passed), so that a link
// that comes before the settings were first shown is not lost. The cards read it through useConnectorCards.
import { useSyncExternalStore } from "react";
import { commands, errorText, on, type ConnectorCredentialLocalState, type ConnectorType } from "./bridge";
import { e2eLine } from "./e2e";
import { useFirstReads } from "./firstReads";
import type { Unlisten } from "./ipc";
import { readAccount, followAccount, useNativeStore, type NativeStore } from "./nativeState";
import { callbackConnector, connectorTypes, stateChanged } from "./state/connectors";

// How a card watches its state after a callback link: every intervalMs, for at most limitMs.
export interface WatchTiming {
  intervalMs: number;
  limitMs: number;
}
export const defaultWatchTiming: WatchTiming = { intervalMs: 1000, limitMs: 30000 };

export interface ConnectorCard {
  // The state last read (null until the first reading).
  state: ConnectorCredentialLocalState | null;
  // The native side's text of the failed first reading.
  readFailed: string | null;
  // A callback link's watch is under way.
  watching: boolean;
  // A callback link came while no one was signed in: nothing was synced from it.
  unsynced: boolean;
}

export interface ConnectorCardsSnapshot {
  cards: Readonly<Record<ConnectorType, ConnectorCard>>;
  // The native side's text of the failure to follow the callback links.
  followFailed: string | null;
}

const noCard: ConnectorCard = { state: null, readFailed: null, watching: false, unsynced: false };

// For the end-to-end tests: a connector's state as the card shows it.
function told(type: ConnectorType, s: ConnectorCredentialLocalState) {
  e2eLine("connector-state", `${type} ${s.exists ? "set-up" : "not-set-up"} ${s.accountName ?? ""}`.trimEnd());
}

export class ConnectorCards {
  private snapshot: ConnectorCardsSnapshot = {
    cards: { norqstore: noCard, norquil: noCard },
    followFailed: null,
  };
  private readonly listeners = new Set<() => void>();
  private readonly watches = new Map<ConnectorType, () => void>();
  private started = false;
  private gone = false;
  private stop: Unlisten | null = null;
  // The first readings of the states, settled once both have been answered (or have failed).
  private firstReadings: Promise<unknown> | null = null;
  private firstRead = false;

  // signedIn.now: whether a user is signed in now (null: not known); signedIn.end ends following it.
  constructor(
    private readonly signedIn: { now: () => boolean | null; end: () => void },
    private readonly timing: WatchTiming,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.start();
    return () => this.listeners.delete(listener);
  };

  read = (): ConnectorCardsSnapshot => this.snapshot;

  // What a screen being made waits for before it is shown: the first readings, or null once they have come.
  firstReading(): Promise<unknown> | null {
    if (this.firstRead) return null;
    this.start();
    return this.firstReadings;
  }

  // Reads the connector's state again and shows it; rejects with the failure to read it.
  refresh = async (type: ConnectorType): Promise<void> => {
    const s = await commands.connectorLocalState(type);
    this.show(type, s);
  };

  start(): void {
    if (this.started) return;
    this.started = true;
    Promise.all([
      on.deepLinkReceived((url) => {
        const type = callbackConnector(url);
        if (!type) return;
        if (this.signedIn.now() === false) this.card(type, { unsynced: true });
        else this.watch(type);
      }),
      // The native side's word that a link synced nothing for want of a sign-in (the page may not have known yet
      // whether anyone was signed in when the link came).
      on.connectorSignInNeeded((t) => {
        const known = connectorTypes.find((k) => k === t);
        if (known) this.card(known, { unsynced: true });
      }),
    ]).then(
      (stops) => {
        const stop = () => stops.forEach((s) => s());
        if (this.gone) stop();
        else this.stop = stop;
      },
      (e: unknown) => !this.gone && this.update({ ...this.snapshot, followFailed: errorText(e) }),
    );
    this.firstReadings = Promise.all(
      connectorTypes.map((type) =>
        commands.connectorLocalState(type).then(
          (s) => void (this.snapshot.cards[type].state === null && this.show(type, s)),
          (e: unknown) => this.card(type, { readFailed: errorText(e) }),
        ),
      ),
    ).then(() => (this.firstRead = true));
  }

  close(): void {
    this.gone = true;
    this.stop?.();
    this.signedIn.end();
    for (const end of this.watches.values()) end();
    this.watches.clear();
  }

  private show(type: ConnectorType, s: ConnectorCredentialLocalState) {
    if (this.gone) return;
    this.card(type, { state: s, readFailed: null });
    told(type, s);
  }

  // After a callback link: the state asked for again every interval until it differs from the one shown when the
  // link came, or the limit has passed. A later link starts the watch anew.
  private watch(type: ConnectorType) {
    this.watches.get(type)?.();
    const before = this.snapshot.cards[type].state;
    const started = Date.now();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let ended = false;
    const end = () => {
      ended = true;
      if (timer) clearTimeout(timer);
      this.watches.delete(type);
    };
    const next = (s: ConnectorCredentialLocalState | null) => {
      if (ended || this.gone) return;
      if (s && stateChanged(before, s)) {
        end();
        this.show(type, s);
        this.card(type, { watching: false });
      } else if (Date.now() - started + this.timing.intervalMs > this.timing.limitMs) {
        end();
        this.card(type, { watching: false });
      } else {
        timer = setTimeout(tick, this.timing.intervalMs);
      }
    };
    const tick = () => {
      commands.connectorLocalState(type).then(
        (s) => next(s),
        () => next(null),
      );
    };
    this.watches.set(type, end);
    this.card(type, { watching: true });
    timer = setTimeout(tick, this.timing.intervalMs);
  }

  private card(type: ConnectorType, change: Partial<ConnectorCard>) {
    if (this.gone) return;
    const cards = { ...this.snapshot.cards, [type]: { ...this.snapshot.cards[type], ...change } };
    this.update({ ...this.snapshot, cards });
  }

  private update(next: ConnectorCardsSnapshot) {
    this.snapshot = next;
    for (const l of Array.from(this.listeners)) l();
  }
}

const cardsKey = Symbol("connector cards");

// Whether a user is signed in, as the store's account says (null: not known); the account is followed from now on.
function signedInOf(store: NativeStore): { now: () => boolean | null; end: () => void } {
  const account = store.entry(readAccount, followAccount);
  const end = account.subscribe(() => {});
  const now = () => {
    const a = account.read().status;
    return a === null ? null : a.user !== null && !a.expired;
  };
  return { now, end };
}

// The connectors' cards of the window's store; timing is taken by the first reader (the start's, or a test's panel).
export function useConnectorCards(
  timing: WatchTiming = defaultWatchTiming,
): ConnectorCardsSnapshot & { refresh: (type: ConnectorType) => Promise<void> } {
  const store = useNativeStore();
  const cards = store.shared(cardsKey, () => new ConnectorCards(signedInOf(store), timing));
  const snapshot = useSyncExternalStore(cards.subscribe, cards.read);
  const firstRead = useFirstReads();
  const reading = cards.firstReading();
  if (reading) firstRead(reading);
  return { ...snapshot, refresh: cards.refresh };
}
