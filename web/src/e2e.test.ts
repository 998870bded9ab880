import { describe, expect, it } from "vitest";
import { FINGERPRINT_SLICE, fingerprint, fingerprintLater } from "./e2e";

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
    const later = await new Promise<string>((done) => fingerprintLater(text, done));
    expect(later).toBe(fingerprint(text));
  });
});
