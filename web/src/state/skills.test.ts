import { describe, expect, it } from "vitest";
import { describeFailure, parseEnvHints } from "./skills";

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

describe("describeFailure", () => {
  it.each([
    ["run /s/install.ps1: PowerShell (pwsh) is not installed", "PowerShell (pwsh) is not installed on this computer"],
    ["skill install path is invalid: /etc", 'inside the agent\'s "skills" folder'],
    ["mcp_url must be an https URL", "must start with https://"],
    ["failed to parse config.yaml: bad", "left as it is"],
    ["connector skill installer failed: /s/install.ps1 (status: 1)", "Act: connector skill installer failed"],
  ])("words %j", (text, words) => {
    expect(describeFailure("Act", text)).toContain(words);
  });
});
