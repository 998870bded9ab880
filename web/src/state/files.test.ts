import { describe, expect, it } from "vitest";
import type { DroppedPathEntry } from "../bridge";
import type { Turn } from "./chat";
import { chatMarkdown, planDrop } from "./files";
import { failed } from "./failureText";

const entry = (path: string, kind: DroppedPathEntry["kind"], fileName: string | null): DroppedPathEntry => ({
  path,
  kind,
  fileName,
  mimeType: kind === "file" ? "application/pdf" : null,
  fileSize: kind === "file" ? 1234 : null,
});

describe("planDrop", () => {
  it("stages files and refuses the rest in plain words", () => {
    const plan = planDrop([
      entry("/d/Report.PDF", "file", "Report.PDF"),
      entry("/d/folder", "directory", "folder"),
      entry("/d/gone.txt", "missing", null),
      entry("/d/pipe", "other", "pipe"),
    ]);
    expect(plan.stage.map((e) => e.path)).toEqual(["/d/Report.PDF"]);
    expect(plan.refused).toEqual([
      '"folder" is a folder; only files can be attached.',
      '"gone.txt" was not found.',
      '"pipe" is not a regular file and cannot be attached.',
    ]);
  });
});

describe("chatMarkdown", () => {
  it("writes prompts, attachments, answers and failures", () => {
    const turn = (over: Partial<Turn>): Turn => ({
      id: "t",
      prompt: null,
      attachments: [],
      items: [],
      running: false,
      cancelling: false,
      stopReason: null,
      error: null,
      plan: null,
      ...over,
    });
    const md = chatMarkdown("Session 1", [
      turn({ prompt: "Hi", attachments: ["a.png"], items: [{ kind: "text", text: "Hello" }] as Turn["items"] }),
      turn({ prompt: "Again", error: failed("The agent could not answer this message", "boom") }),
    ]);
    expect(md).toBe(
      "# Session 1\n\n## You\n\nHi\n\n- Attached: a.png\n\n## Agent\n\nHello\n\n## You\n\nAgain\n\n> The agent could not answer this message: boom\n",
    );
  });
});
