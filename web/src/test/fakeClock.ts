// Time that moves only when the test says: the throttles and timers that take a Clock run against this one.
import type { Clock } from "../state/pet";

export class FakeClock implements Clock {
  private time = 1000;
  private timers: Array<{ at: number; run: () => void; live: boolean }> = [];

  now(): number {
    return this.time;
  }

  later(run: () => void, ms: number): () => void {
    const timer = { at: this.time + ms, run, live: true };
    this.timers.push(timer);
    return () => {
      timer.live = false;
    };
  }

  // The timers still set.
  get waiting(): number {
    return this.timers.filter((t) => t.live).length;
  }

  // Moves time on, running each timer that falls due at its own time, in order.
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      due.live = false;
      this.time = Math.max(this.time, due.at);
      due.run();
    }
    this.timers = this.timers.filter((t) => t.live);
    this.time = end;
  }
}
