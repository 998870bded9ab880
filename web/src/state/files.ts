// Pure helpers for files on the page: what to do with dropped paths, and a chat session as Markdown.
import type { DroppedPathEntry } from "../bridge";
import { answerText, type Turn } from "./chat";
import { wholeText } from "./failureText";

export interface DropPlan {
  stage: DroppedPathEntry[]; // files, staged by path
  refused: string[]; // one plain sentence per path that cannot be attached
}

// The last part of a path, for naming the file to the user.
export function baseName(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}

export function nameOf(e: DroppedPathEntry): string {
  return e.fileName || baseName(e.path);
}

export function planDrop(entries: DroppedPathEntry[]): DropPlan {
  const plan: DropPlan = { stage: [], refused: [] };
  for (const e of entries) {
    if (e.kind === "file") plan.stage.push(e);
    else if (e.kind === "directory") plan.refused.push(`"${nameOf(e)}" is a folder; only files can be attached.`);
    else if (e.kind === "missing") plan.refused.push(`"${nameOf(e)}" was not found.`);
    else plan.refused.push(`"${nameOf(e)}" is not a regular file and cannot be attached.`);
  }
  return plan;
}

export function isImage(mimeType: string): boolean {
  return mimeType.startsWith("image/");
}

// The turns of one session as Markdown: each prompt under "You", each answer under "Agent".
export function chatMarkdown(title: string, turns: Turn[]): string {
  const out: string[] = [`# ${title}`, ""];
  for (const t of turns) {
    if (t.prompt !== null) {
      out.push("## You", "", t.prompt);
      if (t.attachments.length > 0) out.push("", ...t.attachments.map((a) => `- Attached: ${a}`));
      out.push("");
    }
    const answer = answerText(t);
    if (answer !== "") out.push("## Agent", "", answer, "");
    if (t.error !== null) out.push(`> ${wholeText(t.error)}`, "");
  }
  return out.join("\n");
}
