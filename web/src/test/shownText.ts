// The text of an element as the user reads it: without what a closed <details> holds beyond its summary (a failure's
// native text behind "Details").
export function shownText(el: Element | null | undefined): string {
  if (!el) return "";
  const copy = el.cloneNode(true) as Element;
  for (const folded of Array.from(copy.querySelectorAll("details:not([open]) > :not(summary)"))) folded.remove();
  return copy.textContent ?? "";
}

// A failure's "Details" (the summary of its <details>) in el.
export function detailsToggle(el: Element): HTMLElement | null {
  return Array.from(el.querySelectorAll<HTMLElement>("summary")).find((s) => s.textContent === "Details") ?? null;
}
