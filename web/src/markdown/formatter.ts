// Formatting Markdown off the page's thread. One worker serves the whole page; each user of it (a piece of an
// answer) has at most one text in the worker at a time: a text asked for while another is in the worker waits, and
// a later one takes its place, so a text that streams faster than the worker formats is formatted at its latest
// state, never at each state in between. Where the page has no workers, or the worker fails, the page formats
// itself (formatter() answers null).
import type { Root } from "hast";
import { e2eLine } from "../e2e";
import type { FormatReply, FormatRequest } from "./worker";

interface Pending {
  source: string;
  resolve: (tree: Root) => void;
  reject: (e: Error) => void;
}

// One user's texts: the one in the worker, and the one waiting for it.
export interface FormatSlot {
  busy: boolean;
  next: Pending | null;
}

export function newSlot(): FormatSlot {
  return { busy: false, next: null };
}

export class Superseded extends Error {}

export interface Formatter {
  // The tree of source; rejects with Superseded when a later text of the same slot takes its place first.
  format(slot: FormatSlot, source: string): Promise<Root>;
}

export class WorkerFormatter implements Formatter {
  private ids = 0;
  private replies = new Map<number, Pending>();
  private answered = false;
  // Once the worker has failed, nothing more is sent to it: each text is rejected with the failure.
  private failure: Error | null = null;
  // Once let go (releaseFormatter), the worker ends as soon as it holds no text, and the texts asked of this
  // formatter go to the page's formatter of the time.
  private released = false;
  constructor(
    private worker: Worker,
    private failed: (e: Error) => void,
  ) {
    worker.onmessage = (ev: MessageEvent<FormatReply>) => {
      const p = this.replies.get(ev.data.id);
      if (!p) return;
      this.replies.delete(ev.data.id);
      if (this.released && this.replies.size === 0) worker.terminate();
      if (!this.answered) {
        this.answered = true;
        e2eLine("formatter", "worker"); // the worker runs: the page does not format on its own
      }
      if ("tree" in ev.data) p.resolve(ev.data.tree);
      else p.reject(new Error(ev.data.error));
    };
    worker.onerror = (ev) => {
      ev.preventDefault();
      const e = new Error(`the formatting worker failed: ${ev.message || "it could not start"}`);
      this.failure = e;
      for (const p of this.replies.values()) p.reject(e);
      this.replies.clear();
      this.failed(e);
    };
  }

  format(slot: FormatSlot, source: string): Promise<Root> {
    if (this.released) return handOver(slot, source);
    return new Promise<Root>((resolve, reject) => {
      slot.next?.reject(new Superseded());
      slot.next = { source, resolve, reject };
      if (!slot.busy) this.send(slot);
    });
  }

  private send(slot: FormatSlot) {
    const p = slot.next;
    if (!p) return;
    slot.next = null;
    if (this.failure) {
      p.reject(this.failure);
      return;
    }
    if (this.released) {
      handOver(slot, p.source).then(p.resolve, p.reject);
      return;
    }
    slot.busy = true;
    const id = ++this.ids;
    const done = () => {
      slot.busy = false;
      this.send(slot);
    };
    this.replies.set(id, {
      source: p.source,
      resolve: (tree) => {
        done();
        p.resolve(tree);
      },
      reject: (e) => {
        done();
        p.reject(e);
      },
    });
    this.worker.postMessage({ id, source: p.source } satisfies FormatRequest);
  }

  // Ends the worker, and with it its heap (the script heap of a thread of its own, which keeps the garbage of every
  // text it formatted until its next collection): at once when it holds no text, else once it has answered the last.
  release() {
    if (this.released) return;
    this.released = true;
    if (this.replies.size === 0) this.worker.terminate();
  }
}

// A text asked of a formatter that was let go: formatted by the page's formatter of now.
function handOver(slot: FormatSlot, source: string): Promise<Root> {
  const now = formatter();
  return now ? now.format(slot, source) : Promise.reject(new Error("the formatting worker was let go"));
}

let shared: WorkerFormatter | null | undefined;

// The page's formatter, started on first use; null where the page formats itself.
export function formatter(): Formatter | null {
  if (shared !== undefined) return shared;
  shared = null;
  if (typeof Worker === "undefined") return shared;
  try {
    const worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
    const started: WorkerFormatter = new WorkerFormatter(worker, (e) => {
      console.warn(`${e.message}; formatting on the page`);
      worker.terminate();
      // A worker let go before it failed is no longer the page's.
      if (shared === started) shared = null;
    });
    shared = started;
  } catch (e) {
    console.warn(
      `the formatting worker could not start (${e instanceof Error ? e.message : String(e)}); formatting on the page`,
    );
  }
  return shared;
}

// Lets the page's formatting worker go (see WorkerFormatter.release): the chat does when its sessions close, so that
// the heap of what their answers had formatted is given back. The next text to format starts a worker anew.
export function releaseFormatter() {
  if (!shared) return;
  shared.release();
  shared = undefined;
}

// Starts again from no formatter (the next use starts the worker anew): for tests that give the page a worker.
export function resetFormatter() {
  shared = undefined;
}
