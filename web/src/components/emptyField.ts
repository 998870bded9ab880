// Empties a text field that may hold the caret.
//
// When the engine's selection lies in text that a change removes (setting a field's value replaces all its text),
// it lays out and repaints the whole window at the next frame, not only the field: 16 ms on a quiet machine and
// several times that with the CPUs busy, while the keys typed next wait. With no selection at that moment the
// change repaints the field alone, so the caret is taken out first and put back at the start once the text is gone.
// The field keeps the keyboard throughout: nothing is blurred or focused.
export function emptyField(field: HTMLTextAreaElement | HTMLInputElement | null): void {
  if (!field || field.value === "") return;
  const doc = field.ownerDocument;
  const holdsCaret = doc.activeElement === field;
  if (holdsCaret) doc.getSelection()?.removeAllRanges();
  field.value = "";
  if (holdsCaret) field.setSelectionRange(0, 0);
}
