import { describe, expect, it } from "vitest";
import type { ApplyProgress } from "../bridge";
import { barValue, describeOutcome, describePhase, parseRelease } from "./agents";
import { failed } from "./failureText";

const good = {
  componentId: "agent/demo",
  version: "1.0.0",
  artifact: { url: "http://127.0.0.1:9/demo.zip", sha512: "ab" },
};

describe("reading a release manifest", () => {
  it("takes a whole release", () => {
    expect(parseRelease(JSON.stringify(good))).toEqual(good);
  });

  it.each([
    ["", "Paste or drop a release manifest first."],
    ["{", "The release manifest is not valid JSON."],
    ["[1]", "The release manifest must be a JSON object."],
    [
      JSON.stringify({ ...good, componentId: "demo" }),
      'The release manifest needs a componentId of the form "agent/<name>".',
    ],
    [JSON.stringify({ ...good, version: "" }), "The release manifest needs a version."],
    [JSON.stringify({ ...good, artifact: {} }), "The release manifest needs an artifact with a url."],
    [JSON.stringify({ ...good, artifact: { url: "x" } }), "The release manifest needs the artifact's sha512."],
  ])("refuses %j in plain words", (text, why) => {
    expect(parseRelease(text)).toBe(why);
  });
});

describe("an apply's progress and outcome", () => {
  it.each<[ApplyProgress, string, number | undefined]>([
    [{ agentId: "a", phase: "download", percent: 0 }, "Downloading the package", undefined],
    [{ agentId: "a", phase: "download", percent: 42.4 }, "Downloading the package (42%)", 42.4],
    [{ agentId: "a", phase: "download", percent: 180 }, "Downloading the package (100%)", 100],
    [{ agentId: "a", phase: "verify", percent: 100 }, "Checking the package", 100],
    [{ agentId: "a", phase: "install", percent: 0 }, "Unpacking", 0],
  ])("%j reads %s", (p, words, bar) => {
    expect(describePhase(p)).toBe(words);
    expect(barValue(p)).toBe(bar);
  });

  it("tells applied, blocked and refused apart", () => {
    expect(describeOutcome({ applied: true, version: "1", blocked: null, message: "demo updated to 1" })).toEqual({
      ok: true,
      text: "Installed: demo updated to 1.",
    });
    expect(
      describeOutcome({
        applied: false,
        version: null,
        blocked: "requires app >=9.0.0, but this app is 0.5.5",
        message: "preflight blocked: app version incompatible",
      }),
    ).toEqual({
      ok: false,
      failure: failed(
        null,
        "This release does not fit this version of Tovik: requires app >=9.0.0, but this app is 0.5.5.",
      ),
    });
  });
});
