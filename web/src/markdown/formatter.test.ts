// The formatting worker's client: each user has at most one text in the worker, a later text takes the place of one
// still waiting, and a worker that fails rejects what it held so that the page formats on its own.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Root } from "hast";
import { formatter, newSlot, releaseFormatter, resetFormatter, Superseded, WorkerFormatter } from "./formatter";
import { hastOf } from "./hast";
import type { FormatReply, FormatRequest } from "./worker";

// A worker that holds what it is sent until the test lets it answer.
class HeldWorker {
  onmessage: ((ev: MessageEvent<FormatReply>) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  held: FormatRequest[] = [];
  terminated = false;
  postMessage(req: FormatRequest) {
    if (this.terminated) throw new Error("posted to an ended worker");
    this.held.push(req);
  }
  terminate() {
    this.terminated = true;
  }
  answerNext() {
    const req = this.held.shift();
    if (!req) throw new Error("nothing held");
    this.onmessage?.({ data: { id: req.id, tree: hastOf(req.source) } } as MessageEvent<FormatReply>);
  }
  fail() {
    this.onerror?.({ message: "boom", preventDefault() {} } as ErrorEvent);
  }
}

function heading(tree: Root): string {
  const h = tree.children.find((n) => n.type === "element" && n.tagName === "h1");
  return h && h.type === "element" && h.children[0]?.type === "text" ? h.children[0].value : "";
}

describe("the formatting worker's client", () => {
  it("formats a streaming text at its latest state: texts in between are superseded, never sent", async () => {
    const worker = new HeldWorker();
    const f = new WorkerFormatter(worker as unknown as Worker, () => {});
    const slot = newSlot();
    const outcomes: string[] = [];
    const track = (p: Promise<Root>) =>
      p.then(
        (t) => outcomes.push(heading(t)),
        (e: unknown) => outcomes.push(e instanceof Superseded ? "superseded" : "failed"),
      );
    const all = [track(f.format(slot, "# one")), track(f.format(slot, "# two")), track(f.format(slot, "# three"))];
    expect(worker.held.map((r) => r.source)).toEqual(["# one"]);
    worker.answerNext();
    expect(worker.held.map((r) => r.source)).toEqual(["# three"]);
    worker.answerNext();
    await Promise.all(all);
    expect(outcomes.sort()).toEqual(["one", "superseded", "three"].sort());
    expect(slot.busy).toBe(false);
  });

  it("keeps each user's texts apart", async () => {
    const worker = new HeldWorker();
    const f = new WorkerFormatter(worker as unknown as Worker, () => {});
    const a = f.format(newSlot(), "# a");
    const b = f.format(newSlot(), "# b");
    expect(worker.held.map((r) => r.source)).toEqual(["# a", "# b"]);
    worker.answerNext();
    worker.answerNext();
    expect([heading(await a), heading(await b)]).toEqual(["a", "b"]);
  });

  it("rejects what a failed worker held and what waited for it, not as superseded, and says it failed", async () => {
    const worker = new HeldWorker();
    let failure = "";
    const f = new WorkerFormatter(worker as unknown as Worker, (e) => (failure = e.message));
    const slot = newSlot();
    const held = f.format(slot, "# held");
    const waiting = f.format(slot, "# waiting");
    const later = f.format(newSlot(), "# later");
    worker.fail();
    const outcome = (p: Promise<Root>) =>
      p.then(
        () => null,
        (err: unknown) => err,
      );
    for (const e of await Promise.all([held, waiting, later].map(outcome))) {
      expect(e).toBeInstanceOf(Error);
      expect(e).not.toBeInstanceOf(Superseded);
    }
    expect(worker.held.map((r) => r.source)).toEqual(["# held", "# later"]); // nothing sent after the failure
    expect(failure).toBe("the formatting worker failed: boom");
  });
});

describe("letting the page's worker go", () => {
  const started: HeldWorker[] = [];
  class StartedWorker extends HeldWorker {
    constructor() {
      super();
      started.push(this);
    }
  }
  afterEach(() => {
    started.length = 0;
    vi.unstubAllGlobals();
    resetFormatter();
  });

  it("ends an idle worker at once, and the next text starts a worker anew", async () => {
    vi.stubGlobal("Worker", StartedWorker);
    const before = formatter();
    expect(started).toHaveLength(1);
    releaseFormatter();
    expect(started[0].terminated).toBe(true);
    releaseFormatter(); // nothing more to let go
    const after = formatter();
    expect(after).not.toBe(before);
    expect(started).toHaveLength(2);
    const tree = after!.format(newSlot(), "# next");
    started[1].answerNext();
    expect(heading(await tree)).toBe("next");
  });

  it("ends a worker that holds a text once it has answered it, and hands on the texts asked of it after", async () => {
    vi.stubGlobal("Worker", StartedWorker);
    const old = formatter()!;
    const slot = newSlot();
    const held = old.format(slot, "# held");
    const waiting = old.format(slot, "# waiting"); // waits in the slot for the held one
    releaseFormatter();
    expect(started[0].terminated).toBe(false);
    const other = old.format(newSlot(), "# other"); // asked of the old formatter after it was let go
    expect(started).toHaveLength(2);
    expect(started[1].held.map((r) => r.source)).toEqual(["# other"]);
    started[0].answerNext();
    expect(heading(await held)).toBe("held");
    expect(started[0].terminated).toBe(true);
    // The text that waited behind the held one went to the new worker once the slot was free.
    expect(started[1].held.map((r) => r.source)).toEqual(["# other", "# waiting"]);
    started[1].answerNext();
    started[1].answerNext();
    expect([heading(await other), heading(await waiting)]).toEqual(["other", "waiting"]);
    expect(started[1].terminated).toBe(false);
  });

  it("keeps the page formatting on its own when its worker failed", () => {
    class FailingWorker extends StartedWorker {
      constructor() {
        super();
        queueMicrotask(() => this.fail());
      }
    }
    vi.stubGlobal("Worker", FailingWorker);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    formatter();
    return Promise.resolve().then(() => {
      expect(formatter()).toBeNull();
      releaseFormatter();
      expect(formatter()).toBeNull();
      expect(started).toHaveLength(1);
      warn.mockRestore();
    });
  });
});
