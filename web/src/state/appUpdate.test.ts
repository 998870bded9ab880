// The update manifest's reading, version order and the progress words.
import { describe, expect, it } from "vitest";
import { compareVersions, describeProgress, isOffered, parseManifest } from "./appUpdate";

describe("version order", () => {
  it.each<[string, string, number]>([
    ["0.5.5", "0.5.5", 0],
    ["0.5.6", "0.5.5", 1],
    ["0.10.0", "0.9.9", 1],
    ["1.0.0", "0.99.99", 1],
    ["1.0.0-beta.2", "1.0.0", -1],
    ["1.0.0-beta.11", "1.0.0-beta.2", 1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-1", "1.0.0-alpha", -1],
    ["1.0.0+build.5", "1.0.0", 0],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });
});

describe("the release offered", () => {
  it.each<[string, string, boolean]>([
    ["0.5.6", "0.5.5", true],
    ["0.5.5", "0.5.5", false],
    ["v0.5.5", "0.5.5", false],
    // A withdrawn release is replaced by a lower one: every release that differs is offered.
    ["0.5.4", "0.5.5", true],
    ["0.4.9", "1.0.0", true],
    ["1.0.0-beta.2", "1.0.0", true],
    ["1.0.0-beta.2", "1.0.0-beta.2", false],
    // The build part counts as well, though it has no order.
    ["1.0.0+build.5", "1.0.0", true],
    ["1.0.0+build.5", "1.0.0+build.6", true],
    ["1.0.0+build.5", "1.0.0+build.5", false],
    ["not a version", "0.5.5", false],
    ["0.5.6", "unknown", false],
  ])("%s to an application at %s: %s", (candidate, current, offered) => {
    expect(isOffered(candidate, current)).toBe(offered);
  });
});

describe("the manifest", () => {
  it.each<[string, string, ReturnType<typeof parseManifest>]>([
    [
      "a whole manifest",
      '{"version":"0.6.0","notes":"Faster.","url":"https://h/Tovik-0.6.0.bin"}',
      { version: "0.6.0", notes: "Faster.", url: "https://h/Tovik-0.6.0.bin" },
    ],
    [
      "notes are optional",
      '{"version":"0.6.0","url":"http://h/x"}',
      { version: "0.6.0", notes: "", url: "http://h/x" },
    ],
    ["not JSON", "<html>", "the update information is not valid JSON"],
    ["an empty answer", "", "the update information is not valid JSON"],
    ["a list", "[]", "the update information is empty"],
    ["no version", '{"url":"https://h/x"}', "the update information names no valid version"],
    ["a bad version", '{"version":"six","url":"https://h/x"}', "the update information names no valid version"],
    ["no address", '{"version":"0.6.0"}', "the update information names no download address"],
    [
      "a file address",
      '{"version":"0.6.0","url":"file:///etc/passwd"}',
      "the update information names no download address",
    ],
  ])("%s", (_name, text, expected) => {
    expect(parseManifest(text)).toEqual(expected);
  });
});

describe("progress words", () => {
  it("shows the share when the length is known, else the bytes", () => {
    expect(describeProgress({ transferred: 512, total: 2048, percent: 25, bytesPerSecond: 1 })).toBe("25% of 2.0 KB");
    expect(describeProgress({ transferred: 3 * 1024 * 1024, total: 0, percent: 0, bytesPerSecond: 1 })).toBe(
      "3.0 MB received",
    );
  });
});
