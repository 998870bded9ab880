// @vitest-environment jsdom
// The microphone button against a fake bridge and a fake microphone: the order of the chunks while appends are
// held, the live and the final text in the message box, cancel, and the session's error event.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fingerprint } from "../e2e";
import { FakeBridge } from "../test/fakeBridge";
import { DictationButton, type Microphone } from "./DictationButton";
import { wholeText } from "../state/failureText";

// A microphone the test speaks into: each say() delivers samples at 16 kHz, so n samples are 2n bytes of PCM.
class FakeMicrophone implements Microphone {
  deliver: ((samples: Float32Array, rate: number) => void) | null = null;
  closed = 0;
  open(onSamples: (samples: Float32Array, rate: number) => void): Promise<() => void> {
    this.deliver = onSamples;
    return Promise.resolve(() => {
      this.closed++;
      this.deliver = null;
    });
  }
  say(samples: number, value = 0.5) {
    this.deliver?.(new Float32Array(samples).fill(value), 16000);
  }
}

let bridge: FakeBridge;
let mic: FakeMicrophone;
let errors: string[];

function Box({ initial }: { initial: string }) {
  const [draft, setDraft] = useState(initial);
  return (
    <>
      <textarea id="box" value={draft} readOnly />
      <DictationButton draft={draft} onDraft={setDraft} onError={(e) => errors.push(wholeText(e))} microphone={mic} />
    </>
  );
}

const byId = (id: string) => document.getElementById(id) as HTMLTextAreaElement & HTMLButtonElement;
const box = () => byId("box").value;
const chunkSizes = () => bridge.callsOf("voice_realtime_append").map((a) => atob(a.audioBase64 as string).length);

async function startDictation(initial = "Note:") {
  render(<Box initial={initial} />);
  fireEvent.click(byId("dictate"));
  await waitFor(() => expect(byId("dictate").dataset.phase).toBe("recording"));
}

beforeEach(() => {
  errors = [];
  mic = new FakeMicrophone();
  bridge = new FakeBridge()
    .answer("prepare_microphone_permission", true)
    .answer("voice_realtime_start", "s1")
    .answer("voice_realtime_append", null)
    .answer("voice_realtime_cancel", null)
    .answer("voice_realtime_finish", { transcript: "Hello there.", provider: "p", durationMs: 1000 })
    .install();
});

afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
  FakeBridge.uninstall();
});

describe("the dictation button", () => {
  it("asks for the microphone before it opens it, then starts the session", async () => {
    await startDictation();
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c !== "listen");
    expect(order).toEqual(["prepare_microphone_permission", "voice_realtime_start"]);
  });

  it("sends one append at a time, in order, in chunks of at most 64 KiB", async () => {
    bridge.hold("voice_realtime_append");
    await startDictation();
    act(() => mic.say(100)); // 200 bytes: out at once
    act(() => mic.say(40000)); // 80000 bytes: wait for the first append
    act(() => mic.say(10)); // 20 more
    expect(chunkSizes()).toEqual([200]);
    await act(() => bridge.take("voice_realtime_append").resolve(null));
    expect(chunkSizes()).toEqual([200, 65536]);
    await act(() => bridge.take("voice_realtime_append").resolve(null));
    expect(chunkSizes()).toEqual([200, 65536, 80020 - 65536]);
    await act(() => bridge.take("voice_realtime_append").resolve(null));
    // The samples themselves: 0.5 as 16-bit little-endian.
    const first = atob(bridge.callsOf("voice_realtime_append")[0].audioBase64 as string);
    expect([first.charCodeAt(0), first.charCodeAt(1)]).toEqual([0x00, 0x40]);
    expect(bridge.callsOf("voice_realtime_append").every((a) => a.sessionId === "s1")).toBe(true);
  });

  it("shows the live text after what was typed and leaves the final transcript to edit", async () => {
    const log: string[] = [];
    vi.spyOn(console, "log").mockImplementation((line: string) => void log.push(line));
    await startDictation();
    act(() => bridge.emit("voice:realtime-transcript", { sessionId: "s1", transcript: "Hel", sentenceFinal: false }));
    expect(box()).toBe("Note: Hel");
    act(() => bridge.emit("voice:realtime-transcript", { sessionId: "other", transcript: "no", sentenceFinal: false }));
    expect(box()).toBe("Note: Hel");
    bridge.hold("voice_realtime_append");
    act(() => mic.say(50));
    fireEvent.click(byId("dictate")); // stop: the last audio goes out before finish
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("finishing"));
    expect(mic.closed).toBe(1);
    expect(bridge.callsOf("voice_realtime_finish")).toHaveLength(0);
    await act(() => bridge.take("voice_realtime_append").resolve(null));
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("idle"));
    expect(bridge.callsOf("voice_realtime_finish")).toEqual([{ sessionId: "s1" }]);
    expect(box()).toBe("Note: Hello there.");
    expect(errors).toEqual([]);
    // The end-to-end milestones name the box's text by its fingerprint and never write the words out.
    expect(log.filter((l) => /^E2E dictation/.test(l))).toEqual([
      "E2E dictation starting",
      "E2E dictation recording",
      "E2E dictation-live " + fingerprint("Note: Hel"),
      "E2E dictation finishing",
      "E2E dictation-final " + fingerprint("Note: Hello there."),
      "E2E dictation idle",
    ]);
    expect(log.join("\n")).not.toMatch(/Hel/);
  });

  it("cancels with Escape and puts back what was typed", async () => {
    await startDictation("Draft ");
    act(() => bridge.emit("voice:realtime-transcript", { sessionId: "s1", transcript: "abc", sentenceFinal: false }));
    expect(box()).toBe("Draft abc");
    fireEvent.keyDown(document, { key: "Escape" });
    await waitFor(() => expect(bridge.callsOf("voice_realtime_cancel")).toEqual([{ sessionId: "s1" }]));
    expect(box()).toBe("Draft ");
    expect(mic.closed).toBe(1);
    expect(byId("dictate").dataset.phase).toBe("idle");
    act(() => mic.say(10));
    expect(chunkSizes()).toEqual([]);
    expect(bridge.callsOf("voice_realtime_finish")).toHaveLength(0);
  });

  it("ends on the session's error event and says what happened", async () => {
    await startDictation();
    act(() =>
      bridge.emit("voice:realtime-error", {
        sessionId: "s1",
        message: "voice network unavailable: realtime ASR gateway closed the connection unexpectedly",
      }),
    );
    expect(errors).toEqual([
      "Dictation failed: voice network unavailable: realtime ASR gateway closed the connection unexpectedly",
    ]);
    expect(mic.closed).toBe(1);
    expect(byId("dictate").dataset.phase).toBe("idle");
  });

  it("says so in plain words when the microphone may not be used, and starts no session", async () => {
    mic.open = () => Promise.reject(Object.assign(new Error("denied"), { name: "NotAllowedError" }));
    render(<Box initial="" />);
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(errors).toHaveLength(1));
    expect(errors[0]).toBe("The microphone may not be used. Allow it in the system's sound settings, then try again.");
    expect(bridge.callsOf("voice_realtime_start")).toHaveLength(0);
    expect(byId("dictate").dataset.phase).toBe("idle");
  });
});

describe("the dictated text's Copy", () => {
  function EditableBox() {
    const [draft, setDraft] = useState("Note:");
    return (
      <>
        <textarea id="box" value={draft} onChange={(ev) => setDraft(ev.target.value)} />
        <DictationButton draft={draft} onDraft={setDraft} onError={(e) => errors.push(wholeText(e))} microphone={mic} />
      </>
    );
  }
  const copy = () => document.querySelector<HTMLButtonElement>("button.copy");

  async function dictate() {
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("recording"));
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("idle"));
  }

  it("copies what was dictated, not what was typed before, while it is still in the box", async () => {
    bridge.answer("write_clipboard", null);
    render(<EditableBox />);
    expect(copy()).toBeNull();
    await dictate();
    expect(box()).toBe("Note: Hello there.");
    fireEvent.click(copy()!);
    await waitFor(() => expect(copy()!.textContent).toBe("Copied"));
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: "Hello there." }]);

    // Edited away (or sent), the dictated text is no longer offered.
    fireEvent.change(byId("box"), { target: { value: "Note: Hello" } });
    expect(copy()).toBeNull();
    fireEvent.change(byId("box"), { target: { value: "" } });
    expect(copy()).toBeNull();
  });

  it("is not offered during the next dictation nor after an empty one, and says why a copy failed", async () => {
    bridge.fail("write_clipboard", "clipboard set_text failed: Unknown error while interacting with the clipboard");
    render(<EditableBox />);
    await dictate();
    fireEvent.click(copy()!);
    await waitFor(() =>
      expect(errors).toEqual([
        "Could not copy the dictated text: clipboard set_text failed: Unknown error while interacting with the clipboard",
      ]),
    );

    bridge.hold("voice_realtime_finish");
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("recording"));
    expect(copy()).toBeNull();
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(byId("dictate").dataset.phase).toBe("finishing"));
    await act(() => bridge.take("voice_realtime_finish").resolve({ transcript: "", provider: "p", durationMs: 0 }));
    expect(byId("dictate").dataset.phase).toBe("idle");
    expect(copy()).toBeNull();
  });
});
