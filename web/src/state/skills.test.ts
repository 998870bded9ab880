import { describe, expect, it } from "vitest";
import { parseEnvHints, skillSaveNotice } from "./skills";

describe("parseEnvHints", () => {
  it.each([
    ["A=1\r\n\n# note\n  B = x=y \nA=2", { ok: true, hints: { A: "2", B: " x=y " } }],
    ["   \n# only a comment", { ok: false, error: "Type at least one setting as NAME=value." }],
    ["A=1\nNOVALUE", { ok: false, error: 'Line 2 has no "=": write each setting as NAME=value.' }],
    [
      "export X=1",
      {
        ok: false,
        error: 'Line 1: "export X" is not a setting name (letters, digits and "_", not starting with a digit).',
      },
    ],
    [
      "=v",
      { ok: false, error: 'Line 1: "" is not a setting name (letters, digits and "_", not starting with a digit).' },
    ],
  ])("reads %j", (text, expected) => {
    expect(parseEnvHints(text)).toEqual(expected);
  });
});

describe("what a Save of the skill settings does", () => {
  it.each([
    [
      "norquil",
      "NORQ_CLIENT_ID=a\n NORQ_ENVIRONMENT =b",
      "Save sets NORQ_CLIENT_ID, NORQ_CONFIG_DIR, NORQ_ENVIRONMENT in the skill's .env, replacing any value they " +
        "have there; every other line of that file stays as it is.",
    ],
    [
      "norqstore",
      "",
      "Save writes the settings you type and NORQSTORE_CONFIG_DIR (the connector's settings folder) into the " +
        "skill's .env, replacing those keys there; every other line of that file stays as it is.",
    ],
  ])("%s with %j: %j", (type, typed, notice) => {
    expect(skillSaveNotice(type, typed)).toBe(notice);
  });
});
