import { configure, fireEvent, waitFor } from "@testing-library/react";
import { expect, vi } from "vitest";

// The limits of tests that do heavy work in jsdom: files that render the whole page (jsdom's first layout of every
// screen, every module of the page loaded for the first time) and files that lay out long answers (megabytes of text
// cut into pieces). How long that work takes depends on the machine and on what else runs on it: 2.5-11 s for a long
// answer with a 2-core machine's cores busy, and the same tests took several minutes each beside a whole test run on
// a machine whose load was ten times its cores. These limits are therefore not bounds on the work but guards against
// a hang: a test ends as soon as what it waits for is there, and one that hangs still fails, after minutes.
export const HEAVY_TEST_TIMEOUT_MS = 600_000;
export const HEAVY_WAIT_TIMEOUT_MS = 540_000;

// The options of a wait (waitFor, findBy...) for heavy work, where a file sets no patience of its own for all waits.
export const HEAVY_WAIT = { timeout: HEAVY_WAIT_TIMEOUT_MS };

// Called first by a file that renders the whole page.
export function allowForWholePageRenders(): void {
  vi.setConfig({ testTimeout: HEAVY_TEST_TIMEOUT_MS, hookTimeout: HEAVY_TEST_TIMEOUT_MS });
  configure({ asyncUtilTimeout: HEAVY_WAIT_TIMEOUT_MS });
}

// Called first by a file that lays out long answers.
export function allowForLongAnswers(): void {
  vi.setConfig({ testTimeout: HEAVY_TEST_TIMEOUT_MS, hookTimeout: HEAVY_TEST_TIMEOUT_MS });
  configure({ asyncUtilTimeout: HEAVY_WAIT_TIMEOUT_MS });
}

// The long answer of the fold tests: PARAGRAPHS numbered paragraphs, a piece each (a little over the least size of a
// piece): three whole runs and part of a fourth.
export const PARAGRAPHS = 200;
export function foldParagraphs(): string {
  const paragraph = (k: number) =>
    `Paragraph ${k}.\n` + `Some prose of paragraph ${k} that goes on about nothing at all.\n`.repeat(70) + "\n";
  return Array.from({ length: PARAGRAPHS }, (_, k) => paragraph(k)).join("");
}

// Shows a screen of the main window from its navigation entry and waits until it is shown: a screen other than the
// chat is made on its first visit, and shown once its code has loaded and its first reads have answered.
export async function showScreen(id: string): Promise<HTMLElement> {
  fireEvent.click(document.getElementById("screen-" + id)!);
  const box = document.getElementById("screen-box-" + id)!;
  await waitFor(() => expect(box.hidden).toBe(false));
  return box;
}
