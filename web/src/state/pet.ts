// What the pet shows, worked out from the chat: the snapshot "main" pushes with pet_overlay_push_state, the throttle
// that keeps those pushes to ten a second, and how the overlay page reads a snapshot back. Pure apart from the
// clock, which is passed in.
import type { PetStatePush } from "../bridge";
import type { ChatState, Turn } from "./chat";

// The "activity" of a snapshot is one short line for the pet's speech bubble, or null when there is nothing to say.
// The "info" of a snapshot: the ready agent's name, or null.
export interface PetInfo {
  agent: string;
}

function liveTurns(chat: ChatState): Turn[] {
  return chat.sessions.filter((s) => !s.closed).flatMap((s) => s.turns);
}

// The line for a running turn: the tool it is using, else whether it has begun to answer.
function runningActivity(turn: Turn): string {
  for (let i = turn.items.length - 1; i >= 0; i--) {
    const item = turn.items[i];
    if (item.kind === "tool")
      return item.call.status === "completed" || item.call.title === null ? "Working" : `Using ${item.call.title}`;
    if (item.kind === "text") return "Answering";
  }
  return "Thinking";
}

// The snapshot for the chat as it stands. busy: a turn of an open session runs; awaiting: the agent asked a question
// that waits for the user's answer; unread: an answer finished while "main" was hidden (kept by the caller).
export function petStateOf(chat: ChatState, unread: boolean, agentName: string | null): PetStatePush {
  const running = liveTurns(chat).filter((t) => t.running);
  const awaiting = chat.sessions.some((s) => !s.closed && s.clarification?.state === "open");
  const busy = running.length > 0;
  let activity: string | null = null;
  if (awaiting) activity = "Waiting for your answer";
  else if (busy) activity = runningActivity(running[running.length - 1]);
  else if (unread) activity = "A new answer";
  const info: PetInfo | null = agentName === null ? null : { agent: agentName };
  return { info, activity, busy, awaiting, unread };
}

// The turns that have finished with an answer between two states of the chat: running before, ended without an
// error after. A turn ended by its adapter going away is no answer.
export function answersFinished(before: ChatState, after: ChatState): number {
  const wasRunning = new Set<string>();
  for (const s of before.sessions) for (const t of s.turns) if (t.running) wasRunning.add(`${s.id}\n${t.id}`);
  let finished = 0;
  for (const s of after.sessions)
    for (const t of s.turns) if (!t.running && t.error === null && wasRunning.has(`${s.id}\n${t.id}`)) finished++;
  return finished;
}

function sameState(a: PetStatePush, b: PetStatePush): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Time as the throttle sees it: the current time in milliseconds, and a timer that answers a function cancelling it.
export interface Clock {
  now(): number;
  later(run: () => void, ms: number): () => void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  later: (run, ms) => {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
};

// At most ten pushes a second.
export const petPushInterval = 100;

// Hands snapshots on, no two within the interval: the first goes at once, and of those that come within the
// interval after a push only the latest goes, when the interval is over. A snapshot equal to the last one handed on
// is dropped unless forced (the overlay was just shown and should have it again).
export class PetStatePusher {
  private last: PetStatePush | null = null;
  private lastAt = -Infinity;
  private pending: PetStatePush | null = null;
  private pendingForced = false;
  private cancelTimer: (() => void) | null = null;

  constructor(
    private readonly push: (state: PetStatePush) => void,
    private readonly clock: Clock = realClock,
    private readonly interval: number = petPushInterval,
  ) {}

  offer(state: PetStatePush, { force = false }: { force?: boolean } = {}): void {
    if (!force && this.cancelTimer === null && this.last !== null && sameState(state, this.last)) return;
    this.pending = state;
    this.pendingForced ||= force;
    if (this.cancelTimer !== null) return;
    const wait = this.lastAt + this.interval - this.clock.now();
    if (wait <= 0) this.send();
    else this.cancelTimer = this.clock.later(() => this.fire(), wait);
  }

  // Ends the pushes: a snapshot still waiting is dropped.
  stop(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
    this.pending = null;
    this.pendingForced = false;
  }

  private fire(): void {
    this.cancelTimer = null;
    const unchanged = this.pending !== null && this.last !== null && sameState(this.pending, this.last);
    if (unchanged && !this.pendingForced) this.pending = null;
    else this.send();
  }

  private send(): void {
    const state = this.pending;
    this.pending = null;
    this.pendingForced = false;
    if (state === null) return;
    this.last = state;
    this.lastAt = this.clock.now();
    this.push(state);
  }
}

// How the overlay draws a snapshot: one mood (an open question first, then work, then news), and the line it says.
export type PetMood = "awaiting" | "busy" | "unread" | "idle";

export interface PetView {
  mood: PetMood;
  says: string | null;
  agent: string | null;
}

export const idlePet: PetView = { mood: "idle", says: null, agent: null };

// A snapshot read leniently: it comes from another window's page, so anything of the wrong shape counts as absent.
export function petViewOf(push: Partial<PetStatePush> | null | undefined): PetView {
  if (!push || typeof push !== "object") return idlePet;
  const mood: PetMood =
    push.awaiting === true ? "awaiting" : push.busy === true ? "busy" : push.unread === true ? "unread" : "idle";
  const says = typeof push.activity === "string" && push.activity.trim() !== "" ? push.activity : null;
  const info = push.info as { agent?: unknown } | null | undefined;
  const agent = info && typeof info === "object" && typeof info.agent === "string" ? info.agent : null;
  return { mood, says, agent };
}
