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
