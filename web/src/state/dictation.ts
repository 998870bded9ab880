// Dictation without the browser's audio: the recorder's samples become 16 kHz mono 16-bit PCM, and the PCM goes to
// the native side in chunks of at most 64 KiB with one append in flight at a time, so the chunks arrive in order
// (appends sent side by side may be queued in any order). The live transcript goes into the message box after
// what the user had typed before dictating.
import { failed, type Failed } from "./failureText";

// The native side's limit on one chunk.
export const maxChunkBytes = 65536;
export const targetRate = 16000;

// Mono float samples (-1..1) at inputRate as 16-bit little-endian PCM at 16 kHz. Each output sample is the mean of
// the input samples it covers, which is enough of a low-pass for speech; samples left over wait for the next push.
export interface Resampler {
  push(samples: Float32Array): Uint8Array;
}

export function resampler(inputRate: number): Resampler {
  const step = inputRate / targetRate;
  let position = 0; // where the next output sample starts, in input samples from the start of the pending block
  let pending = new Float32Array(0);
  return {
    push(samples) {
      const input = new Float32Array(pending.length + samples.length);
      input.set(pending);
      input.set(samples, pending.length);
      const out: number[] = [];
      // The small allowance keeps rounding of the running position from losing a sample at a block's end.
      while (position + step <= input.length + 1e-6) {
        const from = Math.floor(position);
        const to = Math.min(input.length, Math.max(from + 1, Math.floor(position + step + 1e-6)));
        let sum = 0;
        for (let i = from; i < to; i++) sum += input[i];
        out.push(sum / (to - from));
        position += step;
      }
      const keep = Math.floor(position);
      pending = input.slice(keep);
      position -= keep;
      const bytes = new Uint8Array(out.length * 2);
      const view = new DataView(bytes.buffer);
      out.forEach((v, i) => {
        const clamped = Math.max(-1, Math.min(1, v));
        view.setInt16(i * 2, Math.round(clamped < 0 ? clamped * 0x8000 : clamped * 0x7fff), true);
      });
      return bytes;
    },
  };
}

// Sends PCM in order: bytes pushed while an append is out wait, and go as chunks of at most maxChunkBytes once it
// has answered. The first failure stops the sender: what waits is dropped and later pushes are ignored.
export class ChunkSender {
  private waiting: Uint8Array[] = [];
  private waitingBytes = 0;
  private inFlight: Promise<void> | null = null;
  private failure: unknown = null;
  private stopped = false;

  constructor(
    private readonly append: (chunk: Uint8Array) => Promise<unknown>,
    private readonly onFailure: (error: unknown) => void,
  ) {}

  push(bytes: Uint8Array): void {
    if (this.stopped || this.failure !== null || bytes.length === 0) return;
    this.waiting.push(bytes);
    this.waitingBytes += bytes.length;
    this.inFlight ??= this.pump();
  }

  // Resolves once everything pushed so far has been appended: true, or false after a failure (which onFailure has
  // had).
  async drain(): Promise<boolean> {
    while (this.inFlight) await this.inFlight;
    return this.failure === null;
  }

  // Drops what waits; an append already out still answers.
  stop(): void {
    this.stopped = true;
    this.waiting = [];
    this.waitingBytes = 0;
  }

  private next(): Uint8Array {
    const size = Math.min(maxChunkBytes, this.waitingBytes);
    const chunk = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const head = this.waiting[0];
      const take = Math.min(head.length, size - filled);
      chunk.set(head.subarray(0, take), filled);
      filled += take;
      if (take === head.length) this.waiting.shift();
      else this.waiting[0] = head.subarray(take);
    }
    this.waitingBytes -= size;
    return chunk;
  }

  private async pump(): Promise<void> {
    try {
      while (this.waitingBytes > 0 && !this.stopped) {
        await this.append(this.next());
      }
    } catch (e) {
      this.failure = e;
      this.waiting = [];
      this.waitingBytes = 0;
      this.onFailure(e);
    } finally {
      this.inFlight = null;
    }
  }
}

// The message box while dictating: what was typed before, then the transcript, with a space between them when the
// typed text does not end in white space.
export function withTranscript(before: string, transcript: string): string {
  if (before === "" || transcript === "" || /\s$/.test(before)) return before + transcript;
  return before + " " + transcript;
}

// The failure of getUserMedia, or of a voice command, in plain words.
export function dictationErrorText(e: unknown): Failed {
  const name = typeof e === "object" && e !== null && "name" in e && typeof e.name === "string" ? e.name : "";
  if (name === "NotAllowedError" || name === "SecurityError")
    return failed(null, "The microphone may not be used. Allow it in the system's sound settings, then try again.");
  if (name === "NotFoundError" || name === "OverconstrainedError") return failed(null, "No microphone was found.");
  if (name === "NotReadableError") return failed(null, "The microphone is busy or could not be opened.");
  if (typeof e === "string") return failed("Dictation failed", e);
  if (e instanceof Error) return failed("Dictation failed", e.message);
  return failed(null, "Dictation failed.");
}
