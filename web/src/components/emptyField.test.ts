// @vitest-environment jsdom
// The field's text goes while the document holds no selection (the engine repaints the whole window when it removes
// the text its selection lies in), and the field keeps the keyboard with the caret at its start; a selection
// elsewhere, when the field is not focused, is left alone.
import { afterEach, describe, expect, it } from "vitest";
import { emptyField } from "./emptyField";

afterEach(() => {
  document.body.innerHTML = "";
});

// The field, with a record of how many ranges the document's selection held each time its value was set.
function fieldWith(text: string): { field: HTMLTextAreaElement; rangesAtSet: number[] } {
  document.body.innerHTML = "<p id='para'>read this</p><textarea id='box'></textarea>";
  const field = document.getElementById("box") as HTMLTextAreaElement;
  field.value = text;
  const rangesAtSet: number[] = [];
  const own = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!;
  Object.defineProperty(field, "value", {
    get: () => own.get!.call(field) as string,
    set: (v: string) => {
      rangesAtSet.push(document.getSelection()!.rangeCount);
      own.set!.call(field, v);
    },
  });
  return { field, rangesAtSet };
}

describe("emptyField", () => {
  it("empties a focused field with no selection in the document at that moment, and gives the caret back", () => {
    const { field, rangesAtSet } = fieldWith("hello");
    field.focus();
    // Where the engine keeps the caret of a focused field: in the document's selection too.
    document.getSelection()!.selectAllChildren(field);
    emptyField(field);
    expect(rangesAtSet).toEqual([0]);
    expect(field.value).toBe("");
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 0]);
  });

  it("leaves a selection elsewhere alone when the field is not focused, and does nothing to an empty field", () => {
    const { field, rangesAtSet } = fieldWith("hello");
    document.getSelection()!.selectAllChildren(document.getElementById("para")!);
    emptyField(field);
    expect(field.value).toBe("");
    expect(document.getSelection()!.toString()).toBe("read this");
    emptyField(field);
    emptyField(null);
    expect(rangesAtSet).toEqual([1]);
  });
});
