// Where a right-click opens the window's context menu: in a text field (cut, copy, paste, select all), over
// selected text (copy), and over an element marked data-paste-target, which takes pasted content (paste). Anywhere
// else the right-click is cancelled, so no menu opens. The shell fills the menu with those items only.

// Whether the element takes typed text: a text field, a text area, or editable content.
export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement)
    return !["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"].includes(
      el.type,
    );
  return el instanceof HTMLElement && el.isContentEditable;
}

export function menuOpensAt(target: EventTarget | null, selection: Selection | null): boolean {
  const el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  if (isTextField(el)) return true;
  if (selection && !selection.isCollapsed && selection.toString() !== "") return true;
  return el?.closest("[data-paste-target]") != null;
}

// Follows the document's right-clicks for good (a page has one document for its life).
export function followContextMenu(doc: Document): void {
  doc.addEventListener("contextmenu", (ev) => {
    if (!menuOpensAt(ev.target, doc.getSelection())) ev.preventDefault();
  });
}
