import { configure } from "@testing-library/react";

// How long a page test waits for what the page shows (waitFor, findBy...). The library's 1 s is plenty on a quiet
// machine and not on two busy cores, where a command's answer has taken longer to reach the page. A wait ends as
// soon as what it waits for is there, so this is no bound on the page, only a guard against a hang: a longer patience
// costs a passing test nothing, and a test that hangs still fails, later. Files that render the whole page or lay out
// long answers wait longer still (wholePage.ts).
export const PAGE_WAIT_TIMEOUT_MS = 120_000;

configure({ asyncUtilTimeout: PAGE_WAIT_TIMEOUT_MS });
