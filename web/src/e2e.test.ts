// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { FINGERPRINT_SLICE, e2eAt, e2eFollowMoves, e2eLine, fingerprint, fingerprintLater } from "./e2e";
import { FakeResizeObserver } from "./test/fakeResizeObserver";

// The end-to-end tests compute the same line in Python (tests/e2e/tovik_e2e.py, answer_line).
describe("answer fingerprint", () => {
  it.each([
    ["", "0 fnv1a32 811c9dc5"],
    ["You said: é", "12 fnv1a32 cba30cdb"],
  ])("names %j by its UTF-8 length and FNV-1a digest", (text, line) => {
    expect(fingerprint(text)).toBe(line);
  });

  it("names a long text in slices as it names it at once, characters across a slice's end included", async () => {
    // A character of two halves lies across the end of the first slice.
    const text = "a".repeat(FINGERPRINT_SLICE - 1) + "\u{1F600}é".repeat(FINGERPRINT_SLICE / 2);
    const later = await new Promise<string | null>((done) => fingerprintLater(text, done));
    expect(later).toBe(fingerprint(text));
  });

  it("names a text given as its pieces as it names the whole, characters across pieces included", async () => {
    const text = "b".repeat(FINGERPRINT_SLICE) + "\u{1F600}".repeat(FINGERPRINT_SLICE / 3) + "end";
    // Cuts of every kind: between the halves of a character, at a slice's end, pieces of one character and none.
    const cuts = [
      5,
      FINGERPRINT_SLICE - 1,
      FINGERPRINT_SLICE + 1,
      FINGERPRINT_SLICE + 2,
      FINGERPRINT_SLICE + 2,
      text.length - 2,
    ];
    const pieces = [0, ...cuts].map((from, i) => text.slice(from, [...cuts, text.length][i]));
    expect(pieces.join("")).toBe(text);
    const later = await new Promise<string | null>((done) => fingerprintLater(pieces, done));
    expect(later).toBe(fingerprint(text));
  });
});

describe("the switch", () => {
  it("prints no line and works nothing out in a program not run for an end-to-end test", () => {
    const lines: unknown[] = [];
    const log = vi.spyOn(console, "log").mockImplementation((...args) => void lines.push(args));
    const switched = globalThis as { __TOVIK_E2E__?: unknown };
    try {
      switched.__TOVIK_E2E__ = undefined;
      e2eLine("agent", "ready");
      let done = false;
      fingerprintLater("You said: hello", () => (done = true));
      expect([lines, done]).toEqual([[], false]);

      switched.__TOVIK_E2E__ = true;
      e2eLine("agent", "ready\nnow");
      expect(lines).toEqual([["E2E agent ready\\nnow"]]);
    } finally {
      switched.__TOVIK_E2E__ = true;
      log.mockRestore();
    }
  });

  it("takes no digest with the digests off, and says so at once, also for a long text", () => {
    const switched = globalThis as { __TOVIK_E2E_DIGESTS__?: unknown };
    const encode = vi.spyOn(TextEncoder.prototype, "encode");
    try {
      switched.__TOVIK_E2E_DIGESTS__ = false;
      const got: unknown[] = [];
      for (const text of ["You said: hello", ["x".repeat(FINGERPRINT_SLICE), "y"]])
        fingerprintLater(text, (fp) => got.push(fp));
      expect([got, encode.mock.calls.length]).toEqual([[null, null], 0]);
    } finally {
      delete switched.__TOVIK_E2E_DIGESTS__;
      encode.mockRestore();
    }
  });
});

describe("places said again", () => {
  // A screen of two groups; the button lies in the lower one, below a group whose answers come late.
  function screenOfGroups() {
    document.body.innerHTML =
      '<div id="screen"><div id="upper"></div><div id="lower"><button id="connect">Connect</button></div></div>';
    let top = 400;
    vi.spyOn(document.getElementById("connect")!, "getBoundingClientRect").mockImplementation(
      () => ({ left: 350, top, width: 60, height: 20 }) as DOMRect,
    );
    return { screen: document.getElementById("screen")!, moveTo: (y: number) => (top = y) };
  }

  it("says where an element is after a part above it grew, a part came or went, until stopped", async () => {
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
    const lines: string[] = [];
    const log = vi.spyOn(console, "log").mockImplementation((line: string) => void lines.push(line));
    try {
      const { screen, moveTo } = screenOfGroups();
      const stop = e2eFollowMoves(screen);
      e2eAt(["connect"]);
      moveTo(430);
      FakeResizeObserver.resized(document.getElementById("upper")!);
      expect(lines).toEqual(["E2E at connect 380 410", "E2E at connect 380 440"]);

      // A part that came is followed; one that went is said and no longer followed.
      const added = document.createElement("section");
      screen.prepend(added);
      await Promise.resolve(); // the engine tells of changed children at the end of the task
      moveTo(470);
      FakeResizeObserver.resized(added);
      added.remove();
      moveTo(430);
      await Promise.resolve();
      FakeResizeObserver.resized(added);
      expect(lines.slice(2)).toEqual(["E2E at connect 380 440", "E2E at connect 380 480", "E2E at connect 380 440"]);

      stop();
      moveTo(500);
      FakeResizeObserver.resized(document.getElementById("upper")!);
      expect(lines).toHaveLength(5);
    } finally {
      log.mockRestore();
      vi.unstubAllGlobals();
      FakeResizeObserver.all = [];
      document.body.innerHTML = "";
    }
  });
});
