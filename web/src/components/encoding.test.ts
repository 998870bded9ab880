import { describe, expect, it } from "vitest";
import { bytesToBase64, dataUrlText } from "./encoding";
import { pickChoice } from "./Clarification";

describe("bytesToBase64", () => {
  it.each<[number[], string]>([
    [[], ""],
    [[0x68], "aA=="],
    [[0x68, 0x69], "aGk="],
    [[0xff, 0xfe, 0xfd], "//79"],
  ])("encodes %j as %j", (bytes, text) => {
    expect(bytesToBase64(Uint8Array.from(bytes))).toBe(text);
  });

  // Files are converted in slices; every byte must survive the slice edges.
  it.each([0x8000 - 1, 0x8000, 0x8000 * 2 + 5])("round-trips %i bytes", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 0xff);
    const text = bytesToBase64(bytes);
    expect(text.length).toBe(4 * Math.ceil(n / 3));
    expect(Uint8Array.from(atob(text), (c) => c.charCodeAt(0))).toEqual(bytes);
  });
});

describe("dataUrlText", () => {
  it.each<[number[], string | null]>([
    [[], ""],
    [[0x7b, 0x7d], "{}"],
    [[0xc3, 0xa9, 0x74, 0xc3, 0xa9], "été"],
    [[0x89, 0x50, 0x4e, 0x47], null],
    [[0x61, 0xc3], null],
  ])("reads %j as %j", (bytes, text) => {
    expect(dataUrlText("data:application/json;base64," + bytesToBase64(Uint8Array.from(bytes)))).toBe(text);
  });
});

describe("pickChoice", () => {
  it.each<[string, string, boolean, string]>([
    ["", "red", false, "red"],
    ["red", "blue", false, "blue"],
    ["", "red", true, "red"],
    ["red", "blue", true, "red, blue"],
    ["red, blue", "red", true, "blue"],
    ["red, blue", "blue", true, "red"],
  ])("answer %j, choice %j, several %s gives %j", (answer, choice, multiple, out) => {
    expect(pickChoice(answer, choice, multiple)).toBe(out);
  });
});
