// Which native commands the page's code reaches: a command counts as called when a function of bridge.ts's
// `commands` that calls it is used by a page file (not a test, not a benchmark, not bridge.ts itself).

// The page functions of bridge.ts's `commands` object, each with the native commands it calls.
export function bridgeFunctions(bridgeSource: string): Map<string, string[]> {
  const start = bridgeSource.indexOf("export const commands = {");
  if (start < 0) throw new Error("bridge.ts has no `export const commands = {`");
  const end = bridgeSource.indexOf("\n};", start);
  const body = bridgeSource.slice(start, end < 0 ? undefined : end);
  const functions = new Map<string, string[]>();
  let current: string[] | null = null;
  for (const line of body.split("\n").slice(1)) {
    const entry = /^ {2}(\w+)\s*:/.exec(line);
    if (entry) functions.set(entry[1], (current = []));
    if (current) for (const m of line.matchAll(/\bcall\(\s*"([^"]+)"/g)) current.push(m[1]);
  }
  return functions;
}

// Whether a source file is page code rather than a test, a benchmark or the bindings themselves.
export function isPageFile(path: string): boolean {
  return (
    /\.(ts|tsx)$/.test(path) &&
    !/\.(test|bench)\.(ts|tsx)$/.test(path) &&
    !/(^|\/)test\//.test(path) &&
    !/(^|\/)bridge\.ts$/.test(path)
  );
}

// The native commands some page file reaches through bridge.ts.
export function commandsCalledByPage(bridgeSource: string, pageSources: Record<string, string>): Set<string> {
  const functions = bridgeFunctions(bridgeSource);
  const called = new Set<string>();
  for (const [path, source] of Object.entries(pageSources)) {
    if (!isPageFile(path)) continue;
    for (const m of source.matchAll(/\bcommands\s*\.\s*(\w+)\b/g))
      for (const c of functions.get(m[1]) ?? []) called.add(c);
  }
  return called;
}

// The names of the native table that no page code calls, less those whose screens are still being built, in the
// table's order; and the names of that list that the table does not hold (misspelt or gone).
export function uncalledCommands(
  nativeNames: string[],
  called: ReadonlySet<string>,
  builtElsewhere: readonly string[],
): { uncalled: string[]; unknown: string[] } {
  const pending = new Set(builtElsewhere);
  return {
    uncalled: nativeNames.filter((n) => !called.has(n) && !pending.has(n)),
    unknown: builtElsewhere.filter((n) => !nativeNames.includes(n)),
  };
}
