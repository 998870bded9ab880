// The page's formatting code, loaded as a file of its own once an answer first needs formatting (or at the
// formatting warm-up once the agent is ready), not at start: the Markdown parser (hast.ts) and the making of the
// page's elements from its tree. Formatted.tsx loads it and is what the rest of the page uses.
import type { Element, Root, RootContent } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { defaultUrlTransform, type Components } from "react-markdown";
import { markNth, type MarkAt } from "../components/findMark";

export { hastOf } from "./hast";

// What the page makes of a tree before showing it: raw HTML from the agent shows as its text, and every address
// passes the safe-address filter (others become empty).
function prepare(parent: Root | Element) {
  parent.children = parent.children.map((node): RootContent => {
    if (node.type === "raw") return { type: "text", value: node.value };
    if (node.type === "element") {
      for (const key in urlAttributes) {
        const test = urlAttributes[key];
        if (Object.hasOwn(node.properties, key) && (test === null || test.includes(node.tagName)))
          node.properties[key] = defaultUrlTransform(String(node.properties[key] || ""));
      }
      prepare(node);
    }
    return node;
  });
}

// The elements of a tree, with the search hit (which match of the query in its shown text) marked. numbers: the
// footnotes' numbers over the whole answer, as the references show them.
export function elementsOfTree(
  tree: Root,
  components: Components,
  mark: MarkAt | null,
  numbers: ReadonlyMap<string, number> | null,
): ReactNode {
  if (mark) {
    tree = structuredClone(tree);
    markNth(tree, mark, numbers);
  }
  prepare(tree);
  // The runtime's own element type is the global JSX namespace's, which React's types no longer declare.
  return toJsxRuntime(tree, {
    Fragment,
    components,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  }) as ReactNode;
}
