// The first reads of a screen being made: a screen made on its first visit is laid out unseen until its code has
// loaded and what its controls show has been read, so that nothing moves once it is shown (a pointer aimed at a
// control finds that control). Each reader of the native side inside such a screen says here what it waits for; a
// reader outside one (the chat, the status column) waits for nothing.
import { createContext, useContext } from "react";

export class FirstReads {
  private readonly pending = new Set<Promise<unknown>>();
  private done = false;
  private over = false;
  private limit: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;

  // limitMs: how long the screen waits, from its first look; a native side that does not answer by then leaves the
  // screen shown without the answer, not unshown.
  constructor(private readonly limitMs: number) {}

  // A reading the screen waits for before it is shown; once it is shown, nothing more is waited for.
  wait = (reading: Promise<unknown>): void => {
    if (!this.done) this.pending.add(reading);
  };

  // A look, once the screen has been drawn, at the readings asked for since the last look: null when there are none
  // (or the limit has passed), and the screen may be shown; otherwise a promise that settles once they have settled
  // (or the limit has passed), after which the screen looks again once their answers have been drawn (an answer may
  // bring readings of its own: a row for each image read, its thumbnail).
  look(): Promise<void> | null {
    if (this.done) return null;
    this.limit ??= new Promise((resolve) => {
      this.timer = setTimeout(() => {
        this.over = true;
        resolve();
      }, this.limitMs);
    });
    if (this.over || this.pending.size === 0) {
      this.end();
      return null;
    }
    const readings = Array.from(this.pending);
    this.pending.clear();
    return Promise.race([Promise.allSettled(readings).then(() => {}), this.limit]);
  }

  // Waits for nothing more.
  end(): void {
    this.done = true;
    this.pending.clear();
    clearTimeout(this.timer);
  }
}

const FirstReadsContext = createContext<FirstReads | null>(null);
export const FirstReadsProvider = FirstReadsContext;

const waitForNothing = () => {};

// What a reader calls with a reading the screen it is in waits for (nothing, outside a screen being made).
export function useFirstReads(): (reading: Promise<unknown>) => void {
  return useContext(FirstReadsContext)?.wait ?? waitForNothing;
}
