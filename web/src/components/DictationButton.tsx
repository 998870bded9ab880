// The microphone button of the message box. A press asks the native side to let this page use the microphone,
// opens it, starts a transcription session and streams the recording as 16 kHz mono PCM; the live transcript
// shows in the message box after what was typed before. A second press stops: the last audio goes out, the final
// transcript replaces the live one and stays in the box to edit. Escape cancels and puts back what was typed.
// While the dictated text is still in the box, a "Copy" beside the button puts it on the clipboard.
import { useEffect, useRef, useState } from "react";
import { commands, on, type RealtimeErrorEvent, type RealtimeTranscriptEvent } from "../bridge";
import type { Unlisten } from "../ipc";
import { ChunkSender, dictationErrorText, resampler, withTranscript, type Resampler } from "../state/dictation";
import { e2eAt, e2eLine, fingerprint } from "../e2e";
import { bytesToBase64 } from "./encoding";
import { CopyButton } from "./DesktopActions";
import { failed, type Failed } from "../state/failureText";

// Where the recording comes from: open() starts delivering mono samples and answers the function that ends it.
export interface Microphone {
  open(onSamples: (samples: Float32Array, sampleRate: number) => void): Promise<() => void>;
}

// The browser's microphone: getUserMedia, read through a script processor of the audio context.
export const browserMicrophone: Microphone = {
  async open(onSamples) {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(4096, 1, 1);
    processor.onaudioprocess = (ev) =>
      onSamples(new Float32Array(ev.inputBuffer.getChannelData(0)), context.sampleRate);
    source.connect(processor);
    processor.connect(context.destination);
    return () => {
      processor.onaudioprocess = null;
      processor.disconnect();
      source.disconnect();
      for (const track of stream.getTracks()) track.stop();
      void context.close();
    };
  },
};

type Phase = "idle" | "starting" | "recording" | "finishing";

// One dictation from the press to its end; dropped with it.
interface Run {
  before: string;
  sessionId: string | null;
  closeMicrophone: (() => void) | null;
  sender: ChunkSender | null;
  early: Uint8Array[]; // PCM recorded before the session existed
  resample: Resampler | null;
  unlisten: Unlisten[];
  over: boolean;
}

export function DictationButton({
  draft,
  onDraft,
  onError,
  onActive,
  disabled,
  microphone = browserMicrophone,
}: {
  draft: string;
  onDraft: (text: string) => void;
  onError: (failure: Failed) => void;
  onActive?: (active: boolean) => void;
  disabled?: boolean;
  microphone?: Microphone;
}) {
  const [phase, setPhase] = useState<Phase>("idle");
  // The text of the last dictation that ended with one.
  const [dictated, setDictated] = useState("");
  const run = useRef<Run | null>(null);

  function enter(next: Phase) {
    e2eLine("dictation", next);
    setPhase(next);
    onActive?.(next !== "idle");
  }

  // Ends the run's capture, sending and subscriptions; answers the run.
  function release(r: Run) {
    r.over = true;
    r.closeMicrophone?.();
    r.closeMicrophone = null;
    r.sender?.stop();
    for (const u of r.unlisten) u();
    r.unlisten = [];
    if (run.current === r) run.current = null;
    enter("idle");
  }

  function fail(r: Run, e: unknown) {
    if (r.over) return;
    release(r);
    onError(dictationErrorText(e));
  }

  async function start() {
    const r: Run = {
      before: draft,
      sessionId: null,
      closeMicrophone: null,
      sender: null,
      early: [],
      resample: null,
      unlisten: [],
      over: false,
    };
    run.current = r;
    setDictated("");
    enter("starting");
    try {
      await commands.prepareMicrophone();
      if (r.over) return;
      const close = await microphone.open((samples, rate) => {
        if (r.over) return;
        r.resample ??= resampler(rate);
        const pcm = r.resample.push(samples);
        if (r.sender) r.sender.push(pcm);
        else r.early.push(pcm);
      });
      if (r.over) return close();
      r.closeMicrophone = close;
      r.unlisten.push(
        await on.voiceTranscript((e: RealtimeTranscriptEvent) => {
          if (r.over || e.sessionId !== r.sessionId) return;
          const text = withTranscript(r.before, e.transcript);
          e2eLine("dictation-live", fingerprint(text));
          onDraft(text);
        }),
        await on.voiceError((e: RealtimeErrorEvent) => {
          if (e.sessionId === r.sessionId) fail(r, e.message);
        }),
      );
      const sessionId = await commands.voiceStart();
      if (r.over) {
        void commands.voiceCancel(sessionId).catch(() => {});
        return;
      }
      r.sessionId = sessionId;
      r.sender = new ChunkSender(
        (chunk) => commands.voiceAppend(sessionId, bytesToBase64(chunk)),
        (e) => fail(r, e),
      );
      for (const pcm of r.early) r.sender.push(pcm);
      r.early = [];
      enter("recording");
    } catch (e) {
      if (r.sessionId) void commands.voiceCancel(r.sessionId).catch(() => {});
      fail(r, e);
    }
  }

  async function stop() {
    const r = run.current;
    if (!r || !r.sessionId || !r.sender) return;
    enter("finishing");
    r.closeMicrophone?.();
    r.closeMicrophone = null;
    try {
      if (!(await r.sender.drain())) return; // the failure has ended the run
      const result = await commands.voiceFinish(r.sessionId);
      if (r.over) return;
      const text = withTranscript(r.before, result.transcript);
      e2eLine("dictation-final", fingerprint(text));
      onDraft(text);
      setDictated(result.transcript);
      release(r);
    } catch (e) {
      fail(r, e);
    }
  }

  function cancel() {
    const r = run.current;
    if (!r) return;
    const sessionId = r.sessionId;
    release(r);
    onDraft(r.before);
    if (sessionId) void commands.voiceCancel(sessionId).catch(() => {});
  }

  // Escape cancels wherever the focus is while a dictation runs.
  const active = phase !== "idle";
  const cancelRef = useRef(cancel);
  useEffect(() => {
    cancelRef.current = cancel;
  });
  useEffect(() => {
    if (!active) return;
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      cancelRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [active]);

  // Where an end-to-end test's pointer presses the button, each time a press starts or stops a dictation.
  useEffect(() => {
    if (phase === "recording" || (phase === "idle" && !disabled)) e2eAt(["dictate"]);
  }, [phase, disabled]);

  // A dictation still running when the box goes away is cancelled.
  useEffect(() => () => cancelRef.current(), []);

  const label =
    phase === "idle"
      ? "Dictate"
      : phase === "starting"
        ? "Starting…"
        : phase === "recording"
          ? "Stop dictation"
          : "Finishing…";
  const copyable = phase === "idle" && dictated.trim() !== "" && draft.includes(dictated);
  return (
    <>
      <button
        type="button"
        id="dictate"
        aria-pressed={active}
        data-phase={phase}
        title={active ? "Stop dictation (Escape cancels)" : "Dictate with the microphone"}
        disabled={(disabled && !active) || phase === "starting" || phase === "finishing"}
        onClick={() => void (phase === "idle" ? start() : stop())}
      >
        {label}
      </button>
      {copyable && (
        <CopyButton
          text={dictated}
          title="Copy the dictated text"
          onError={(e) => onError(failed("Could not copy the dictated text", e))}
        />
      )}
    </>
  );
}
