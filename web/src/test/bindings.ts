// The page's bindings against the native side's tables as the build exports them (<build>/generated/*.json):
// every command the page calls is in the command table with the same argument keys, kinds, records and
// required-ness, every "plugin:" command is granted to the page's window, every event the page listens to is sent.
import type { ArgKind, ArgShape } from "../bridge";

export interface NativeArgument {
  key: string;
  kind: string;
  required: boolean;
  record?: string;
}

export interface NativeCommandRow {
  name: string;
  mode: string;
  arguments: NativeArgument[];
}

export interface NativeEventRow {
  name: string;
  perId: boolean;
}

export interface PluginCommandRow {
  name: string;
  windows: string[];
}

export interface NativeTables {
  commands: NativeCommandRow[];
  events: NativeEventRow[];
  pluginCommands: PluginCommandRow[];
}

export interface PageBindings {
  commands: Readonly<Record<string, { readonly args: ArgShape }>>;
  events: Readonly<Record<string, string>>;
  perIdEvents: Readonly<Record<string, string>>;
  // The window the page's commands are called from.
  window: string;
}

// How the page types each of the native side's argument kinds.
const pageKindOf: Readonly<Record<string, ArgKind>> = {
  String: "string",
  Bool: "bool",
  U32: "number",
  U64: "number",
  Number: "number",
  StringList: "string[]",
  ByteList: "number[]",
  Any: "any",
  Record: "object",
  RecordList: "object[]",
};

function requiredness(required: boolean): string {
  return required ? "required" : "optional";
}

function commandProblems(name: string, shape: ArgShape, row: NativeCommandRow): string[] {
  const problems: string[] = [];
  const native = new Map(row.arguments.map((a) => [a.key, a]));
  for (const [key, a] of Object.entries(shape)) {
    const n = native.get(key);
    if (!n) {
      problems.push(`${name}: the page sends ${key}, which the native side does not read`);
      continue;
    }
    const kind = pageKindOf[n.kind];
    if (a.kind !== kind)
      problems.push(`${name}: ${key} is ${a.kind} on the page, ${n.kind} (${kind ?? "unknown"}) on the native side`);
    if (a.required !== n.required)
      problems.push(`${name}: ${key} is ${requiredness(a.required)} on the page, ${requiredness(n.required)} natively`);
    if (a.record !== n.record)
      problems.push(`${name}: ${key} is record ${a.record ?? "(none)"} on the page, ${n.record ?? "(none)"} natively`);
  }
  for (const n of row.arguments)
    if (!(n.key in shape)) problems.push(`${name}: the native side reads ${n.key}, which the page does not declare`);
  return problems;
}

// Every difference between the page's bindings and the native tables, one line each; none when they agree.
export function bindingProblems(page: PageBindings, native: NativeTables): string[] {
  const problems: string[] = [];
  const commands = new Map(native.commands.map((c) => [c.name, c]));
  const plugins = new Map(native.pluginCommands.map((c) => [c.name, c]));
  for (const [name, { args }] of Object.entries(page.commands)) {
    if (name.startsWith("plugin:")) {
      const plugin = plugins.get(name);
      if (!plugin) problems.push(`${name}: not in the permission table`);
      else if (!plugin.windows.includes(page.window))
        problems.push(`${name}: not granted to the ${page.window} window`);
      continue;
    }
    const row = commands.get(name);
    if (!row) problems.push(`${name}: not in the native command table`);
    else problems.push(...commandProblems(name, args, row));
  }
  const events = new Map(native.events.map((e) => [e.name, e]));
  for (const name of Object.values(page.events))
    if (!events.has(name)) problems.push(`event ${name}: not in the native event table`);
  for (const name of Object.values(page.perIdEvents)) {
    const e = events.get(name);
    if (!e) problems.push(`event ${name}: not in the native event table`);
    else if (!e.perId) problems.push(`event ${name}: the page adds an id, the native side sends it without one`);
  }
  return problems;
}
