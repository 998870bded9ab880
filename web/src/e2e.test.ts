import { describe, expect, it } from "vitest";
import { fingerprint } from "./e2e";

// The end-to-end tests compute the same line in Python (tests/e2e/tovik_e2e.py, answer_line).
describe("answer fingerprint", () => {
  it.each([
    ["", "0 fnv1a32 811c9dc5"],
    ["You said: é", "12 fnv1a32 cba30cdb"],
  ])("names %j by its UTF-8 length and FNV-1a digest", (text, line) => {
    expect(fingerprint(text)).toBe(line);
  });
});
