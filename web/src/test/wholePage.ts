import { configure } from "@testing-library/react";
import { vi } from "vitest";

// A file that renders the whole page pays for it in its first test: jsdom's first layout of every screen, with
// every module of the page loaded for the first time. On a busy 2-core machine that alone has taken longer than
// vitest's own default of 5 s, so such a file calls this first and its tests (and their waits for what the page
// shows) get limits that fit that machine, above the project's defaults (vite.config.ts, test/patience.ts). A test
// that hangs still fails, later.
export const WHOLE_PAGE_TEST_TIMEOUT_MS = 120_000;
export const WHOLE_PAGE_WAIT_TIMEOUT_MS = 30_000;

export function allowForWholePageRenders(): void {
  vi.setConfig({ testTimeout: WHOLE_PAGE_TEST_TIMEOUT_MS });
  configure({ asyncUtilTimeout: WHOLE_PAGE_WAIT_TIMEOUT_MS });
}

// A file that lays out long answers (megabytes of text cut into pieces, in jsdom) does seconds of work in a test
// on a busy 2-core machine: 2.5-11 s with the machine's cores all busy, against vitest's own default of 5 s.
export const LONG_ANSWER_TEST_TIMEOUT_MS = 60_000;

export function allowForLongAnswers(): void {
  vi.setConfig({ testTimeout: LONG_ANSWER_TEST_TIMEOUT_MS });
}
