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

// A native failure of a skill or MCP action in words for the user.
export function describeFailure(action: string, text: string): string {
  if (text.includes("PowerShell (pwsh) is not installed"))
    return `${action}: PowerShell (pwsh) is not installed on this computer. Install it, then try again.`;
  if (text.startsWith("connector skill installer not found"))
    return `${action}: the skill folder has no install.ps1. Check the folder name.`;
  if (text.startsWith("skill install path is empty")) return `${action}: type the skill's folder first.`;
  if (text.startsWith("skill install path is invalid"))
    return `${action}: the skill folder must be a folder inside the agent's "skills" folder.`;
  if (text.includes("timed out after")) return `${action}: the install script took too long and was stopped.`;
  if (text === "mcp_url must be an https URL") return `${action}: the address must start with https://.`;
  if (text === "mcp_url must not be empty") return `${action}: type the server's address.`;
  if (text === "api_key must not be empty") return `${action}: type the API key.`;
  if (text.startsWith("failed to parse config.yaml"))
    return `${action}: the agent's config.yaml cannot be read as YAML; it was left as it is. Fix it, then try again.`;
  return `${action}: ${text}`;
}
