// One console line per milestone that an end-to-end test waits for (the shell prints page console messages).
// Line breaks inside a text are written as "\n" so that every milestone stays on one line.
export function e2eLine(kind: string, text: string): void {
  console.log("E2E " + kind + " " + text.replace(/\r?\n/g, "\\n"));
}
