// Copying a selection in the log. Pieces of a long answer that the reader has not come near hold no text, so the
// view's own copy of a selection across them leaves their text out. When the selection holds such a piece, the copy
// is made here instead: a piece the selection holds whole gives its text as the answer has it, everything else in
// the selection its text as shown, with a line break around each block; buttons are left out.
import { pieceSources } from "./AnswerText";

const BLOCKS = new Set([
  "ARTICLE",
  "BLOCKQUOTE",
  "DIV",
  "H1",
  "H2",
  "H3",
  "H4",
  "H5",
  "H6",
  "HR",
  "LI",
  "OL",
  "P",
  "PRE",
  "SECTION",
  "TABLE",
  "TR",
  "UL",
]);

function holdsWhole(range: Range, node: Node): boolean {
  const whole = document.createRange();
  whole.selectNode(node);
  return (
    range.compareBoundaryPoints(Range.START_TO_START, whole) <= 0 &&
    range.compareBoundaryPoints(Range.END_TO_END, whole) >= 0
  );
}

// The text to copy for the range, or null when the view's own copy gives it all (no piece without its text).
export function selectionText(range: Range, root: Element): string | null {
  let textless = false;
  for (const el of root.querySelectorAll(".piece-away"))
    if (range.intersectsNode(el)) {
      textless = true;
      break;
    }
  if (!textless) return null;

  const out: string[] = [];
  // A block's line break goes out before the text after it, none at the selection's end.
  let broken = false;
  const lineBreak = () => (broken = true);
  const put = (text: string) => {
    const last = out[out.length - 1];
    if (broken && last !== undefined && !last.endsWith("\n")) out.push("\n");
    broken = false;
    out.push(text);
  };
  const visit = (node: Node) => {
    if (!range.intersectsNode(node)) return;
    if (node.nodeType === Node.TEXT_NODE) {
      const text = (node as Text).data;
      const from = node === range.startContainer ? range.startOffset : 0;
      const to = node === range.endContainer ? range.endOffset : text.length;
      if (to > from) put(text.slice(from, to));
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_NODE) return;
    const el = node as Element;
    if (el.tagName === "BUTTON" || el.tagName === "SCRIPT" || el.tagName === "STYLE") return;
    const source = pieceSources.get(el);
    if (source !== undefined && (el.classList.contains("piece-away") || holdsWhole(range, el))) {
      lineBreak();
      put(typeof source === "function" ? source() : source);
      return;
    }
    if (el.tagName === "BR") put("\n");
    const block = BLOCKS.has(el.tagName) && !el.classList?.contains("md-inline");
    if (block) lineBreak();
    for (let c = node.firstChild; c; c = c.nextSibling) visit(c);
    if (block) lineBreak();
  };
  visit(range.commonAncestorContainer);
  return out.join("");
}

// The copy of the document's selection, once it is made here: written to the event's clipboard data.
export function copySelection(ev: ClipboardEvent, root: Element): void {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || !ev.clipboardData) return;
  const parts: string[] = [];
  let ours = false;
  for (let i = 0; i < selection.rangeCount; i++) {
    const range = selection.getRangeAt(i);
    const text = selectionText(range, root);
    ours ||= text !== null;
    parts.push(text ?? range.toString());
  }
  if (!ours) return;
  ev.preventDefault();
  ev.clipboardData.setData("text/plain", parts.join("\n"));
}
