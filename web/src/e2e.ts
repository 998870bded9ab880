// One console line per milestone that an end-to-end test waits for (the shell prints page console messages).
// Line breaks inside a text are written as "\n" so that every milestone stays on one line.
export function e2eLine(kind: string, text: string): void {
  console.log("E2E " + kind + " " + text.replace(/\r?\n/g, "\\n"));
}

// "E2E focus <id>" once the element holds the keyboard (the element has the focus and the page has the window's),
// "E2E blur <id>" once it has lost it: a test types only when the element it types into holds the keyboard.
// When the page itself takes the window's keyboard back, the focused element gets its focus event again.
export function e2eFocusLines(id: string): { onFocus: () => void; onBlur: () => void } {
  return {
    onFocus: () => {
      if (document.hasFocus()) e2eLine("focus", id);
    },
    onBlur: () => e2eLine("blur", id),
  };
}

// A text named without its content: its length in UTF-8 bytes and its 32-bit FNV-1a digest of those bytes, as
// "<bytes> fnv1a32 <8 hex digits>".
export function fingerprint(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193);
  return `${bytes.length} fnv1a32 ${(h >>> 0).toString(16).padStart(8, "0")}`;
}

// "E2E at <id> <x> <y>" for each of the elements present and enabled: the centre an end-to-end test's pointer
// clicks, in the window's coordinates, once the element is scrolled into view (unless scroll is false).
export function e2eAt(ids: string[], { scroll = true }: { scroll?: boolean } = {}): void {
  for (const id of ids) {
    const el = document.getElementById(id);
    if (!el || (el as HTMLButtonElement).disabled) continue;
    if (scroll) el.scrollIntoView?.({ block: "nearest" });
    const r = el.getBoundingClientRect();
    e2eLine("at", `${id} ${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`);
  }
}
