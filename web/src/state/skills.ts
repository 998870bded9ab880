// The skill settings the user types: one KEY=value per line, as the skill's ".env" holds them.

export type ParsedEnvHints = { ok: true; hints: Record<string, string> } | { ok: false; error: string };

const keyPattern = /^[A-Za-z_][A-Za-z0-9_]*$/;

// Blank lines and "#" comments are skipped; a key given twice keeps its last value. The value is everything after
// the first "=", as typed.
export function parseEnvHints(text: string): ParsedEnvHints {
  const hints: Record<string, string> = {};
  const lines = text.split(/\r?\n/);
  for (const [i, raw] of lines.entries()) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    const eq = raw.indexOf("=");
    if (eq < 0) return { ok: false, error: `Line ${i + 1} has no "=": write each setting as NAME=value.` };
    const key = raw.slice(0, eq).trim();
    if (!keyPattern.test(key))
      return {
        ok: false,
        error: `Line ${i + 1}: "${key}" is not a setting name (letters, digits and "_", not starting with a digit).`,
      };
    hints[key] = raw.slice(eq + 1);
  }
  if (Object.keys(hints).length === 0) return { ok: false, error: "Type at least one setting as NAME=value." };
  return { ok: true, hints };
}

// The keys a Save of the skill settings sets: the typed names, trimmed, and the connector's config-folder key; every
// other line of the skill's .env stays as it is.
const CONFIG_FOLDER_KEY: Record<string, string> = { norquil: "NORQ_CONFIG_DIR", norqstore: "NORQSTORE_CONFIG_DIR" };

export function keysSetBySave(connectorType: string, hints: Record<string, string>): string[] {
  const keys = new Set(Object.keys(hints).map((k) => k.trim()));
  const folderKey = CONFIG_FOLDER_KEY[connectorType];
  if (folderKey) keys.add(folderKey);
  return [...keys].sort();
}

// What Save does to the skill's .env, said before it is done: the keys it sets are replaced, the rest kept.
export function skillSaveNotice(connectorType: string, typed: string): string {
  const parsed = parseEnvHints(typed);
  const folderKey = CONFIG_FOLDER_KEY[connectorType];
  const always = folderKey ? ` and ${folderKey} (the connector's settings folder)` : "";
  if (!parsed.ok)
    return (
      `Save writes the settings you type${always} into the skill's .env, replacing those keys there; every other ` +
      `line of that file stays as it is.`
    );
  const keys = keysSetBySave(connectorType, parsed.hints);
  return (
    `Save sets ${keys.join(", ")} in the skill's .env, replacing any value they have there; every other line of ` +
    `that file stays as it is.`
  );
}
