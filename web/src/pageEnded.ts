// Whether this page was loaded again because the web process that ran the windows' pages ended unasked (a crash,
// its memory limit), and the sentence that tells the user. The shell marks only the load right after the end
// (window.__TOVIK_PAGE_ENDED__); what the page showed before is gone with the process, and the answers the chat
// waited for were cancelled by the native side.
export type PageEndReason = "crashed" | "memory";

export function pageEndReason(): PageEndReason | null {
  const mark = (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__;
  return mark === "crashed" || mark === "memory" ? mark : null;
}

export function pageEndedSentence(reason: PageEndReason | null): string | null {
  if (reason === null) return null;
  const what = reason === "memory" ? "ran out of memory" : "stopped unexpectedly";
  return (
    `The window's page ${what} and was loaded again: the sessions open before are no longer shown here, ` +
    "and an answer that was still coming was stopped."
  );
}
