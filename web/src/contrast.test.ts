// Text colours against the backgrounds they are drawn on, as the page's style sheet sets them: each pair reads at
// 4.5:1 or more.
import { describe, expect, it } from "vitest";

// The style sheet as written (the test runner hands style sheets to the page empty). The page's types know no Node
// modules, so the file module is named at run time.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync: (path: URL, encoding: "utf8") => string;
};
const css = readFileSync(new URL("./style.css", import.meta.url), "utf8");

// The declarations of the rule whose selector is exactly selector.
function declaration(selector: string, property: string): string {
  const rule = new RegExp(`(?:^|\\}|\\*/)\\s*${selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*\\{([^}]*)\\}`).exec(
    css,
  );
  if (!rule) throw new Error(`no rule ${selector}`);
  const value = new RegExp(`(?:^|;)\\s*${property}:\\s*(#[0-9a-f]{6})\\s*;`, "i").exec(rule[1]);
  if (!value) throw new Error(`${selector} sets no ${property} as #rrggbb`);
  return value[1];
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("text colours", () => {
  it("reckon contrast as the accessibility guidelines do", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#60736f", "#d9ece8")).toBeCloseTo(4.09, 2);
  });

  it.each([
    ["the user's bubble's quiet line", ".user-message .muted", ".user-message"],
    ["a quote in an answer", ".md blockquote", "body"],
    ["the search hit shown", "mark.find-hit", "mark.find-hit"],
  ])("%s reads at 4.5:1 or more", (_, text, ground) => {
    expect(contrast(declaration(text, "color"), declaration(ground, "background"))).toBeGreaterThanOrEqual(4.5);
  });
});
