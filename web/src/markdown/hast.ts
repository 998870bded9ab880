// An answer's Markdown (CommonMark with tables, task lists, footnotes and fenced code) turned into an HTML tree
// (hast). This is the costly part of formatting, and it touches no page: the formatting worker runs it, and the page
// itself where it has no worker. The tree keeps where each node lies in the source (a search hit is marked
// through it); raw HTML stays a "raw" node, which the page shows as text.
import type { Root } from "hast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { VFile } from "vfile";

// A Markdown tree's node, as far as the line breaks need it.
interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  position?: { start: MdPoint; end: MdPoint };
}
interface MdPoint {
  line?: number;
  column?: number;
  offset?: number;
}

// Each single line break inside a paragraph's text is kept as a break, as the agent wrote it, rather than joined
// into one line as CommonMark joins them. Code keeps its own lines. Each line keeps where it lies in the source when
// it is found there as written (a search hit is marked through it).
export function remarkKeepLineBreaks() {
  return (tree: MdNode, file?: { value?: unknown }) => {
    const source = typeof file?.value === "string" ? file.value : null;
    const walk = (node: MdNode) => {
      if (!node.children) return;
      node.children = node.children.flatMap((child): MdNode[] => {
        walk(child);
        if (child.type !== "text" || !child.value?.includes("\n")) return [child];
        let at = child.position?.start.offset;
        const end = child.position?.end.offset ?? 0;
        return child.value.split(/\r?\n/).flatMap((line, i): MdNode[] => {
          let position: MdNode["position"];
          const found = source !== null && at !== undefined && line ? source.indexOf(line, at) : -1;
          if (found >= 0 && found + line.length <= end) {
            // Only the offsets are read; a point needs a line and a column to be kept.
            position = {
              start: { line: 1, column: 1, offset: found },
              end: { line: 1, column: 1, offset: found + line.length },
            };
            at = found + line.length;
          }
          return [...(i > 0 ? [{ type: "break" }] : []), ...(line ? [{ type: "text", value: line, position }] : [])];
        });
      });
    };
    walk(tree);
  };
}

const processor = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkKeepLineBreaks)
  .use(remarkRehype, { allowDangerousHtml: true })
  .freeze();

export function hastOf(source: string): Root {
  const file = new VFile(source);
  return processor.runSync(processor.parse(file), file);
}
