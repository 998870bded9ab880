// Marking a search hit in a formatted piece of an answer. The search looks in the piece's shown text
// (markdown/shownText.ts); the hit is given as which match of the query it is there, and the same match is looked
// for in the words the formatted tree shows (footnote references as their numbers over the whole answer, the piece's
// own footnote list left out, as the page leaves it out): the text nodes it spans are cut and each part marked, so
// that a phrase shown across formatting ("docs page" for `**docs** page`) is marked in every element it spans.
import { findPattern } from "../state/find";

export const MARK_CLASS = "find-hit";

// Which match of the query to mark (from 0).
export interface MarkAt {
  query: string;
  nth: number;
}

interface Node {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: Node[];
}

function markNode(value: string): Node {
  return {
    type: "element",
    tagName: "mark",
    properties: { className: [MARK_CLASS] },
    children: [{ type: "text", value }],
  };
}

const NOTE_HREF = "#user-content-fn-";

// The text nodes the tree shows, in order, with where each begins in their joined text; a footnote reference counts
// as the number it shows and is never cut.
interface Run {
  node: Node | null; // null: text that cannot be marked (a footnote's number, a line break)
  parent: Node | null;
  at: number;
  value: string;
}

function runsOf(tree: Node, numbers: ReadonlyMap<string, number> | null): { runs: Run[]; text: string } {
  const runs: Run[] = [];
  let text = "";
  const push = (node: Node | null, parent: Node | null, value: string) => {
    runs.push({ node, parent, at: text.length, value });
    text += value;
  };
  const walk = (node: Node) => {
    for (const child of node.children ?? []) {
      if (child.type === "text") push(child, node, child.value ?? "");
      else if (child.type === "raw") push(null, null, child.value ?? "");
      else if (child.type !== "element") continue;
      else if (child.tagName === "br") push(null, null, "\n");
      else if (child.tagName === "section" && child.properties?.dataFootnotes !== undefined) continue;
      else if (child.tagName === "a" && child.properties?.dataFootnoteRef !== undefined) {
        const href = typeof child.properties.href === "string" ? child.properties.href : "";
        let label = href.startsWith(NOTE_HREF) ? href.slice(NOTE_HREF.length) : "";
        try {
          label = decodeURIComponent(label);
        } catch {
          // kept as written
        }
        push(null, null, String(numbers?.get(label) ?? textOf(child)));
      } else if (child.tagName === "img") push(null, null, propertyText(child, "alt") || propertyText(child, "src"));
      else walk(child);
    }
  };
  walk(tree);
  return { runs, text };
}

function propertyText(node: Node, key: string): string {
  const value = node.properties?.[key];
  return typeof value === "string" ? value : "";
}

function textOf(node: Node): string {
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(textOf).join("");
}

// Marks the nth match of the query (the last one, when the tree shows fewer) in the tree, in place. numbers: the
// footnotes' numbers over the whole answer, by label. Answers whether a match was marked.
export function markNth(tree: Node, at: MarkAt, numbers: ReadonlyMap<string, number> | null): boolean {
  const { runs, text } = runsOf(tree, numbers);
  const hit = nthMatch(text, at);
  if (!hit) return false;
  const [from, to] = hit;
  // Each text node the match spans is cut into the part before, the part marked and the part after.
  const cuts = new Map<Node, Node[]>();
  for (const run of runs) {
    const end = run.at + run.value.length;
    if (!run.node || !run.parent || end <= from || run.at >= to) continue;
    const a = Math.max(from, run.at) - run.at;
    const b = Math.min(to, end) - run.at;
    const parts: Node[] = [];
    if (a > 0) parts.push({ type: "text", value: run.value.slice(0, a) });
    parts.push(markNode(run.value.slice(a, b)));
    if (b < run.value.length) parts.push({ type: "text", value: run.value.slice(b) });
    cuts.set(run.node, parts);
  }
  for (const run of runs) {
    const parts = run.node && cuts.get(run.node);
    if (!parts || !run.parent?.children) continue;
    run.parent.children = run.parent.children.flatMap((c) => (c === run.node ? parts : [c]));
  }
  return cuts.size > 0;
}

// The range of the nth match of the query in a text (the last one, when it holds fewer), or null.
export function nthMatch(text: string, at: MarkAt): [number, number] | null {
  const re = findPattern(at.query);
  let hit: [number, number] | null = null;
  for (let m = re.exec(text), n = 0; m && m[0].length > 0; m = re.exec(text), n++) {
    hit = [m.index, m.index + m[0].length];
    if (n === at.nth) break;
  }
  return hit;
}
