// The update manifest the update host publishes as "latest.json" ({"version", "notes", "url"}), version order, which
// release is offered, and the words the Application panel shows for a download in progress.
import type { UpdateDownloadProgress } from "../bridge";

export interface UpdateManifest {
  version: string;
  notes: string;
  url: string;
}

// The manifest's text read, or the reason it cannot be used.
export function parseManifest(text: string): UpdateManifest | string {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return "the update information is not valid JSON";
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return "the update information is empty";
  const m = value as Record<string, unknown>;
  if (typeof m.version !== "string" || parseVersion(m.version) === null)
    return "the update information names no valid version";
  if (typeof m.url !== "string" || !/^https?:\/\//i.test(m.url))
    return "the update information names no download address";
  return { version: m.version, notes: typeof m.notes === "string" ? m.notes : "", url: m.url };
}

interface Version {
  core: [number, number, number];
  pre: string[];
  build: string[];
}

// "major.minor.patch", with an optional "-pre.release" and "+build" (ignored in the order).
export function parseVersion(text: string): Version | null {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/.exec(text.trim());
  if (!m) return null;
  return {
    core: [Number(m[1]), Number(m[2]), Number(m[3])],
    pre: m[4] ? m[4].split(".") : [],
    build: m[5] ? m[5].split(".") : [],
  };
}

// Negative when a comes first, positive when b does, 0 when equal; semantic-version precedence.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return x.core[i] - y.core[i];
  if (x.pre.length === 0 || y.pre.length === 0) return y.pre.length - x.pre.length;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const p = x.pre[i];
    const q = y.pre[i];
    if (p === q) continue;
    const pn = /^\d+$/.test(p);
    const qn = /^\d+$/.test(q);
    if (pn && qn) return Number(p) - Number(q);
    if (pn !== qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  return x.pre.length - y.pre.length;
}

// Whether the release `candidate` is offered to an application running `current`: every release that differs from it
// in major, minor, patch, pre-release or build is, a lower one as well (a withdrawn release is replaced by a lower
// one). Nothing is offered when either is not a version.
export function isOffered(candidate: string, current: string): boolean {
  const x = parseVersion(candidate);
  const y = parseVersion(current);
  if (!x || !y) return false;
  const same = (a: readonly (string | number)[], b: readonly (string | number)[]) =>
    a.length === b.length && a.every((part, i) => part === b[i]);
  return !(same(x.core, y.core) && same(x.pre, y.pre) && same(x.build, y.build));
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

// "42% of 12.0 MB", or, when the server announced no length, "3.1 MB received".
export function describeProgress(p: UpdateDownloadProgress): string {
  if (p.total > 0) return `${Math.min(100, Math.floor(p.percent))}% of ${formatBytes(p.total)}`;
  return `${formatBytes(p.transferred)} received`;
}
