// The page's commands and events against the native side's tables. The build exports them and the CTest test that
// runs these tests names them in TOVIK_COMMANDS_JSON, TOVIK_EVENTS_JSON and TOVIK_PLUGIN_COMMANDS_JSON; a plain
// `npm test` without a build skips the check of the real tables.
import { describe, expect, it } from "vitest";
import { events, nativeCommands, perIdEvents } from "./bridge";
import { bindingProblems, type NativeTables, type PageBindings } from "./test/bindings";

const page: PageBindings = { commands: nativeCommands, events, perIdEvents, window: "main" };

describe("the page's bindings", () => {
  const env = import.meta.env as Record<string, string | undefined>;
  const variables = ["TOVIK_COMMANDS_JSON", "TOVIK_EVENTS_JSON", "TOVIK_PLUGIN_COMMANDS_JSON"];
  const missing = variables.filter((v) => !env[v]);
  const skipped =
    `the check against the native tables is skipped: ${missing.join(", ")} not set ` +
    "(the CTest test web.unit sets them to the tables the build exported)";
  if (missing.length > 0) console.warn(skipped);

  // A JSON file of the build, by its absolute path.
  async function load<T>(variable: string): Promise<T> {
    return ((await import(/* @vite-ignore */ "/@fs" + env[variable])) as { default: T }).default;
  }

  it.skipIf(missing.length > 0)(missing.length > 0 ? skipped : "match the native tables", async () => {
    const native: NativeTables = {
      commands: await load("TOVIK_COMMANDS_JSON"),
      events: await load("TOVIK_EVENTS_JSON"),
      pluginCommands: await load("TOVIK_PLUGIN_COMMANDS_JSON"),
    };
    expect(native.commands.length).toBeGreaterThan(0);
    expect(bindingProblems(page, native)).toEqual([]);
  });
});

describe("bindingProblems", () => {
  const native: NativeTables = {
    commands: [
      { name: "acp_start", mode: "async", arguments: [] },
      {
        name: "acp_prompt",
        mode: "async",
        arguments: [
          { key: "sessionId", kind: "String", required: true },
          { key: "attachments", kind: "RecordList", required: false, record: "PromptAttachmentInput" },
        ],
      },
      { name: "gateway_force_start", mode: "async", arguments: [{ key: "pid", kind: "U32", required: true }] },
      {
        name: "stage_file_path",
        mode: "sync",
        arguments: [{ key: "input", kind: "Record", required: true, record: "In" }],
      },
    ],
    events: [
      { name: "acp:status", perId: false },
      { name: "acp:session-update", perId: true },
    ],
    pluginCommands: [
      { name: "plugin:dialog|open", windows: ["main"] },
      { name: "plugin:window|set_size", windows: ["pet-overlay"] },
    ],
  };
  const string = { kind: "string", required: true } as const;

  it("finds nothing when the page follows the tables", () => {
    const agreeing: PageBindings = {
      commands: {
        acp_start: { args: {} },
        acp_prompt: {
          args: {
            sessionId: string,
            attachments: { kind: "object[]", required: false, record: "PromptAttachmentInput" },
          },
        },
        gateway_force_start: { args: { pid: { kind: "number", required: true } } },
        "plugin:dialog|open": { args: { options: { kind: "object", required: true } } },
      },
      events: { status: "acp:status", update: "acp:session-update" },
      perIdEvents: { update: "acp:session-update" },
      window: "main",
    };
    expect(bindingProblems(agreeing, native)).toEqual([]);
  });

  it.each<[string, Partial<PageBindings>, string[]]>([
    ["an unknown command", { commands: { acp_begin: { args: {} } } }, ["acp_begin: not in the native command table"]],
    [
      "a key the native side does not read, and one it reads that the page leaves out",
      { commands: { acp_prompt: { args: { session: string, attachments: string } } } },
      [
        "acp_prompt: the page sends session, which the native side does not read",
        "acp_prompt: attachments is string on the page, RecordList (object[]) on the native side",
        "acp_prompt: attachments is required on the page, optional natively",
        "acp_prompt: attachments is record (none) on the page, PromptAttachmentInput natively",
        "acp_prompt: the native side reads sessionId, which the page does not declare",
      ],
    ],
    [
      "a number sent as a string, optional where the native side requires it",
      { commands: { gateway_force_start: { args: { pid: { kind: "string", required: false } } } } },
      [
        "gateway_force_start: pid is string on the page, U32 (number) on the native side",
        "gateway_force_start: pid is optional on the page, required natively",
      ],
    ],
    [
      "a record of another name",
      { commands: { stage_file_path: { args: { input: { kind: "object", required: true, record: "Out" } } } } },
      ["stage_file_path: input is record Out on the page, In natively"],
    ],
    [
      "shell commands missing from the permission table or not granted to the window",
      { commands: { "plugin:dialog|save": { args: {} }, "plugin:window|set_size": { args: {} } } },
      ["plugin:dialog|save: not in the permission table", "plugin:window|set_size: not granted to the main window"],
    ],
    [
      "events not sent, and an event sent without an id used with one",
      { events: { gone: "acp:gone" }, perIdEvents: { status: "acp:status", other: "gateway:update" } },
      [
        "event acp:gone: not in the native event table",
        "event acp:status: the page adds an id, the native side sends it without one",
        "event gateway:update: not in the native event table",
      ],
    ],
  ])("reports %s", (_, bindings, problems) => {
    const base: PageBindings = { commands: {}, events: {}, perIdEvents: {}, window: "main" };
    expect(bindingProblems({ ...base, ...bindings }, native)).toEqual(problems);
  });
});
