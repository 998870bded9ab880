// Marking a search hit in a piece of an answer. The hit is given as where it lies in the piece's Markdown; the
// formatted piece shows other text (no Markdown syntax, escapes and entities resolved), so the mark is placed through
// the positions the formatter keeps on its nodes: a text node that shows its source as written is cut at the hit;
// else (a code block, inline code, text with escapes) the hit's text is looked for in the node's own, the same
// occurrence of it as in the source.

export interface Span {
  start: number;
  end: number;
}

export const MARK_CLASS = "find-hit";

interface Position {
  start: { offset?: number };
  end: { offset?: number };
}

interface Node {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: Node[];
  position?: Position;
}

function markNode(value: string): Node {
  return {
    type: "element",
    tagName: "mark",
    properties: { className: [MARK_CLASS] },
    children: [{ type: "text", value }],
  };
}

// The text node cut into the part before the hit, the hit marked and the part after.
function cut(value: string, from: number, to: number): Node[] {
  const out: Node[] = [];
  if (from > 0) out.push({ type: "text", value: value.slice(0, from) });
  out.push(markNode(value.slice(from, to)));
  if (to < value.length) out.push({ type: "text", value: value.slice(to) });
  return out;
}

function offsets(p: Position | undefined): [number, number] | null {
  const s = p?.start.offset;
  const e = p?.end.offset;
  return s === undefined || e === undefined ? null : [s, e];
}

// How many times needle occurs in text (both in lower case).
function occurrences(text: string, needle: string): number {
  let n = 0;
  for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + needle.length)) n++;
  return n;
}

// A rehype plugin: marks the span (offsets in the Markdown) in the formatted tree.
export function rehypeMarkSpan(span: Span) {
  return (tree: Node, file: { value?: unknown }) => {
    const source = typeof file.value === "string" ? file.value : "";
    const needle = source.slice(span.start, span.end).toLowerCase();
    let marked = false;
    // First the text nodes that show their source as written.
    const exact = (node: Node) => {
      if (!node.children) return;
      node.children = node.children.flatMap((child): Node[] => {
        exact(child);
        const at = child.type === "text" ? offsets(child.position) : null;
        if (!at || !child.value || at[1] <= span.start || at[0] >= span.end) return [child];
        if (source.slice(at[0], at[1]) !== child.value) return [child];
        marked = true;
        return cut(child.value, Math.max(span.start, at[0]) - at[0], Math.min(span.end, at[1]) - at[0]);
      });
    };
    exact(tree);
    if (marked || needle === "") return;
    // Else the first text node whose source (its own, or its nearest ancestor's) holds the hit.
    const near = (node: Node, inherited: [number, number] | null): boolean => {
      if (!node.children) return false;
      const own = offsets(node.position) ?? inherited;
      for (let i = 0; i < node.children.length; i++) {
        const child = node.children[i];
        if (child.type !== "text") {
          if (near(child, own)) return true;
          continue;
        }
        const at = offsets(child.position) ?? own;
        if (!at || !child.value || at[1] < span.end || at[0] > span.start) continue;
        const k = occurrences(source.slice(at[0], span.start).toLowerCase(), needle);
        const value = child.value.toLowerCase();
        let found = value.indexOf(needle);
        for (let j = 0; j < k && found >= 0; j++) found = value.indexOf(needle, found + needle.length);
        if (found < 0) continue;
        node.children.splice(i, 1, ...cut(child.value, found, found + needle.length));
        return true;
      }
      return false;
    };
    near(tree, null);
  };
}
