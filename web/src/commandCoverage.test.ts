// Every command of the native command table is called by some page code. The build exports the table and the
// CTest test web.unit names it in TOVIK_COMMANDS_JSON; a plain `npm test` without a build checks the page's own
// bindings (bridge.ts) instead.
import { describe, expect, it } from "vitest";
import bridgeSource from "./bridge.ts?raw";
import { nativeCommands } from "./bridge";
import { commandsCalledByPage, uncalledCommands } from "./test/coverage";
import type { NativeCommandRow } from "./test/bindings";

// Commands whose screens are still being built, which the check lets pass: none now.
const commandsBuiltElsewhere: readonly string[] = [];

const pageSources = import.meta.glob<string>("./**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
const called = commandsCalledByPage(bridgeSource, pageSources);

describe("the native commands", () => {
  const env = import.meta.env as Record<string, string | undefined>;
  const table = env.TOVIK_COMMANDS_JSON;
  const skipped =
    "the check against the native command table is skipped: TOVIK_COMMANDS_JSON not set " +
    "(the CTest test web.unit sets it to the table the build exported)";
  if (!table) console.warn(skipped);

  it.skipIf(!table)(table ? "are each called by some page code" : skipped, async () => {
    const rows = ((await import(/* @vite-ignore */ "/@fs" + table)) as { default: NativeCommandRow[] }).default;
    expect(rows.length).toBeGreaterThan(0);
    const { uncalled, unknown } = uncalledCommands(
      rows.map((r) => r.name),
      called,
      commandsBuiltElsewhere,
    );
    expect(uncalled, "commands of the native table that no page code calls").toEqual([]);
    expect(unknown, "names built elsewhere that the native table does not hold").toEqual([]);
  });

  it("of the page's bindings are each called by some page code", () => {
    const bound = Object.keys(nativeCommands).filter((n) => !n.startsWith("plugin:"));
    expect(uncalledCommands(bound, called, commandsBuiltElsewhere).uncalled).toEqual([]);
  });
});

describe("commandsCalledByPage and uncalledCommands", () => {
  const bridge = [
    "export const nativeCommands = {};",
    "export const commands = {",
    '  start: () => call("acp_start"),',
    "  // A function over two lines, with a comment.",
    "  prompt: (sessionId: string, text: string) =>",
    '    call("acp_prompt", { sessionId, text }),',
    '  stop: () => call("acp_stop"),',
    '  both: async () => { await call("gateway_start"); await call("gateway_stop"); },',
    '  unused: () => call("app_platform"),',
    "};",
    "export const events = {};",
  ].join("\n");
  const native = ["acp_prompt", "acp_start", "acp_stop", "app_platform", "gateway_start", "gateway_stop"];

  it.each<[string, Record<string, string>, string[], string[]]>([
    [
      "reports the commands whose functions only tests, benchmarks and bridge.ts use",
      {
        "./components/Chat.tsx": "void commands.start(); void commands.prompt(id, text);",
        "./components/Chat.test.tsx": "commands.stop()",
        "./chat.bench.tsx": "commands.both()",
        "./test/fakeBridge.ts": "commands.unused()",
        "./bridge.ts": "commands.stop()",
      },
      [],
      ["acp_stop", "app_platform", "gateway_start", "gateway_stop"],
    ],
    [
      "counts every command of a function that calls more than one, and leaves out the names built elsewhere",
      { "./main.tsx": "commands.both().then(() => commands.stop())", "./state/x.ts": "commands\n  .start()" },
      ["app_platform"],
      ["acp_prompt"],
    ],
    [
      "does not take a longer name for a shorter one",
      { "./Root.tsx": "commands.stopAll(); commands.starting" },
      [],
      native,
    ],
  ])("%s", (_, pages, builtElsewhere, uncalled) => {
    expect(uncalledCommands(native, commandsCalledByPage(bridge, pages), builtElsewhere).uncalled).toEqual(uncalled);
  });

  it("names the pending names the table does not hold", () => {
    expect(uncalledCommands(native, new Set(native), ["acp_start", "tray_menu_acton"]).unknown).toEqual([
      "tray_menu_acton",
    ]);
  });
});
