// The Agents view's pure parts: reading a release manifest the user pasted or dropped, the words for an agent's
// status and for an apply's phase, and the outcome of an install in plain words.
import type {
  AgentStatusEvent,
  ApplyProgress,
  ApplyResult,
  DroppedPathEntry,
  InstalledAgent,
  ReleaseManifest,
} from "../bridge";
import { nameOf } from "./files";
import { failed, type Failed } from "./failureText";

// The release, or why it cannot be used (in plain words).
export function parseRelease(text: string): ReleaseManifest | string {
  if (text.trim() === "") return "Paste or drop a release manifest first.";
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return "The release manifest is not valid JSON.";
  }
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return "The release manifest must be a JSON object.";
  const m = value as Record<string, unknown>;
  if (typeof m.componentId !== "string" || !m.componentId.startsWith("agent/"))
    return 'The release manifest needs a componentId of the form "agent/<name>".';
  if (typeof m.version !== "string" || m.version === "") return "The release manifest needs a version.";
  const artifact = m.artifact as Record<string, unknown> | undefined;
  if (typeof artifact !== "object" || artifact === null || typeof artifact.url !== "string")
    return "The release manifest needs an artifact with a url.";
  if (typeof artifact.sha512 !== "string") return "The release manifest needs the artifact's sha512.";
  return value as ReleaseManifest;
}

// The most a dropped manifest file may hold: a release manifest is a few hundred bytes, and a larger file is something
// else, not to be read whole into the page.
export const manifestFileLimit = 1024 * 1024;

const dropInstead = "drop the release's JSON file here, or paste the manifest.";

// The one dropped file that may hold a release manifest, or why nothing of the drop is taken.
export function manifestFileOf(entries: DroppedPathEntry[]): DroppedPathEntry | string {
  if (entries.length !== 1) return `${entries.length} files were dropped, so nothing was taken: ${dropInstead}`;
  const e = entries[0];
  const name = nameOf(e);
  if (e.kind === "directory") return `"${name}" is a folder, so nothing was taken: ${dropInstead}`;
  if (e.kind === "missing") return `"${name}" was not found, so nothing was taken: ${dropInstead}`;
  if (e.kind !== "file") return `"${name}" is not a regular file, so nothing was taken: ${dropInstead}`;
  if ((e.fileSize ?? 0) > manifestFileLimit) return manifestTooLarge(name);
  return e;
}

export function manifestTooLarge(name: string): string {
  return `"${name}" is too large to be a release manifest, so nothing was taken: ${dropInstead}`;
}

// The release a dropped file holds (text: its content, null when it is not text), or why nothing was taken.
export function droppedRelease(name: string, text: string | null): ReleaseManifest | string {
  let why: string;
  if (text === null) why = "it is not text";
  else if (text.trim() === "") why = "it is empty";
  else {
    const parsed = parseRelease(text);
    if (typeof parsed !== "string") return parsed;
    why = parsed.replace(/^The release manifest /, "it ").replace(/\.$/, "");
  }
  return `"${name}" is not a release manifest (${why}), so nothing was taken: ${dropInstead}`;
}

// The agent id a release is for: componentId without "agent/".
export function releaseAgentId(release: ReleaseManifest): string {
  return release.componentId.slice("agent/".length);
}

// The status kind shown for an agent: "unknown" until its first event.
export function agentStatusKind(event: AgentStatusEvent | undefined): string {
  return event ? event.status.kind : "unknown";
}

// Whether an agent's row offers a start, a stop or a restart in the status it shows: Stop and Restart only while
// the agent is up or coming up, Start only while nothing of it runs. Until an event has told its status, all three.
export function agentActionOffered(kind: string, what: "start" | "stop" | "restart"): boolean {
  if (kind === "running" || kind === "starting") return what !== "start";
  if (kind === "idle" || kind === "stopped" || kind === "crashed" || kind === "update_required")
    return what === "start";
  return true;
}

export function describeAgentStatus(kind: string, event?: AgentStatusEvent): string {
  switch (kind) {
    case "unknown":
      return "Unknown";
    case "idle":
    case "stopped":
      return "Not running";
    case "starting":
      return "Starting…";
    case "running":
      return event?.port ? `Running on port ${event.port}` : "Running";
    case "crashed":
      return "Failed";
    case "update_required":
      return "Needs an update";
    default:
      return kind;
  }
}

const phaseWords: Record<ApplyProgress["phase"], string> = {
  download: "Downloading the package",
  verify: "Checking the package",
  install: "Unpacking",
  plugins: "Installing plug-ins",
  complete: "Done",
};

export function describePhase(p: ApplyProgress): string {
  const words = phaseWords[p.phase] ?? p.phase;
  if (p.phase === "download" && p.percent > 0) return `${words} (${Math.min(100, Math.round(p.percent))}%)`;
  return words;
}

// The bar's value: none (an undetermined bar) while a download without a known size runs.
export function barValue(p: ApplyProgress): number | undefined {
  if (p.phase === "download" && p.percent === 0) return undefined;
  return Math.min(100, p.percent);
}

// What the user is told once the command answered.
// How an install or update ended: in words, or as its failure.
export type ApplyOutcome = { ok: true; text: string } | { ok: false; failure: Failed };

export function describeOutcome(r: ApplyResult): ApplyOutcome {
  if (r.applied) return { ok: true, text: `Installed: ${r.message}.` };
  if (r.blocked)
    return { ok: false, failure: failed(null, `This release does not fit this version of Tovik: ${r.blocked}.`) };
  return { ok: false, failure: failed(null, r.message) };
}

// The notice after a roll back. The answer's message says, after "rolled back to {version}", which databases kept the
// newer version's data and why: none had a copy from that version, or each one named with its reason.
export function rollbackNotice(agentId: string, version: string | null, message: string): string {
  const back = `${agentId} is back on version ${version ?? ""}`;
  if (message.includes("; its data was not rolled back: there is no snapshot of it from"))
    return (
      `${back}, but its data was not rolled back: no copy of it was kept from that version, so it runs on the data ` +
      `the newer version left.`
    );
  const note = /; ((?:some of )?its data) was not rolled back: (.*)$/s.exec(message);
  if (note) return `${back}, but ${note[1]} was not rolled back: ${note[2]}.`;
  return `${back}.`;
}

// The sentence for an agent whose environment was made for another Python than the agent core runs.
export function reinstallSentence(a: InstalledAgent): string | null {
  if (!a.needsReinstall) return null;
  const { venvPython, runningPython } = a.needsReinstall;
  return (
    `${a.agentId} needs a reinstall: it was installed for Python ${venvPython}, but the agent core now runs ` +
    `Python ${runningPython}, so it cannot start. Install it again to run it.`
  );
}
