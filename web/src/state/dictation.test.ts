// The PCM the page sends: 16 kHz mono 16-bit little-endian from any recording rate.
import { describe, expect, it } from "vitest";
import { resampler, withTranscript } from "./dictation";

const samplesOf = (bytes: Uint8Array) => {
  const view = new DataView(bytes.buffer);
  return Array.from({ length: bytes.length / 2 }, (_, i) => view.getInt16(i * 2, true));
};

describe("resampler", () => {
  it.each([
    [16000, 160, 160],
    [48000, 480, 160],
    [44100, 441, 160],
  ])("turns %i Hz into 16 kHz (%i samples give %i)", (rate, n, want) => {
    const r = resampler(rate);
    expect(r.push(new Float32Array(n).fill(0.25)).length / 2).toBe(want);
  });

  it("keeps what is left over for the next push, and clamps", () => {
    const r = resampler(48000);
    expect(samplesOf(r.push(new Float32Array(4).fill(-2)))).toEqual([-32768]); // one input sample waits
    expect(samplesOf(r.push(new Float32Array(2).fill(2)))).toEqual([21845]); // (-2 + 2 + 2) / 3: clamped after the mean
    expect(samplesOf(r.push(new Float32Array(3).fill(2)))).toEqual([32767]);
  });
});

describe("withTranscript", () => {
  it.each([
    ["", "Hi.", "Hi."],
    ["Note:", "Hi.", "Note: Hi."],
    ["Note:\n", "Hi.", "Note:\nHi."],
    ["Note:", "", "Note:"],
  ])("%j and %j", (before, transcript, want) => expect(withTranscript(before, transcript)).toBe(want));
});
