// Small helpers for the pages drawn without the UI framework (the tray menu and the pet): they are loaded hidden at
// start and stay loaded, so they build and update their elements themselves.

// An element with its attributes (set in the order given) and its children.
export function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Record<string, string> = {},
  ...children: Array<Node | string>
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
  el.append(...children);
  return el;
}

// An SVG element with its attributes and its children.
export function svgElement(tag: string, attributes: Record<string, string> = {}, ...children: Node[]): SVGElement {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
  el.append(...children);
  return el;
}

// Updates in place: an element keeps its identity, and with it the keyboard's focus, when its text or an attribute
// changes. Nothing is written when nothing changed.
export function setText(el: Element, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

export function setAttribute(el: Element, name: string, value: string): void {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// How far the pointer moves with the button held before the window follows it: a click or a double click on the
// title bar or on the pet never hands the pointer to the window manager.
export const DRAG_THRESHOLD_PX = 3;
