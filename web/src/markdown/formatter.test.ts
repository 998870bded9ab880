// The formatting worker's client: each user has at most one text in the worker, a later text takes the place of one
// still waiting, and a worker that fails rejects what it held so that the page formats on its own.
import { describe, expect, it } from "vitest";
import type { Root } from "hast";
import { newSlot, Superseded, WorkerFormatter } from "./formatter";
import { hastOf } from "./hast";
import type { FormatReply, FormatRequest } from "./worker";

// A worker that holds what it is sent until the test lets it answer.
class HeldWorker {
  onmessage: ((ev: MessageEvent<FormatReply>) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  held: FormatRequest[] = [];
  postMessage(req: FormatRequest) {
    this.held.push(req);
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
