// A formatted tree (hast.ts) shown as the page's elements, and the hook that formats a text, in the worker where
// the page has one.
import type { Element, Root, RootContent } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { startTransition, useEffect, useMemo, useState, type ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { defaultUrlTransform, type Components } from "react-markdown";
import { markNth, type MarkAt } from "../components/findMark";
import { formatter, newSlot, Superseded } from "./formatter";
import { hastOf } from "./hast";

// A text this short is formatted on the page the first time it is shown, so that a new answer never shows its
// Markdown unformatted while the worker is asked.
export const FORMAT_HERE_MAX = 1024;

export interface Formatted {
  source: string;
  tree: Root;
}

// The engine runs code slowly the first few times it runs: the first answer formatted on the page took 70-126 ms for
// under a kilobyte (7-20 ms once warm), and its first elements 48 ms, while the reader typed. The chat formats
// these texts once, one a task, when it is idle after start: each kind of Markdown an answer is likely to hold.
export const WARM_TEXTS = [
  "A paragraph with *emphasis*, **strong** text, `code`, ~~struck~~ words, a [link](https://example.com) and a " +
    "bare address, https://example.com.\nA second line.",
  "# A heading\n\n- an item\n- [x] a task\n  1. a nested one\n\n> a quote[^1]\n\n[^1]: A note.",
  "| a | b |\n|---|:-:|\n| 1 | 2 |\n\n```sh\necho one\n```\n\n    indented code\n\n---\n\n![an image](x.png) <b>raw</b>",
];

// Formats one of WARM_TEXTS (in turn, from 0) and makes its elements, as the page does for an answer.
export function warmFormatting(step: number): void {
  const source = WARM_TEXTS[step % WARM_TEXTS.length];
  void elementsOf({ source, tree: hastOf(source) }, {}, null);
}

// The tree of source (null: none wanted). Formatting in the worker, the hook gives the tree of the text it formatted
// before until the worker answers (null when there was none); the answer is rendered as a transition.
export function useFormatted(source: string | null): Formatted | null {
  const worker = formatter();
  const [slot] = useState(newSlot);
  const [done, setDone] = useState<Formatted | null>(null);
  const [failed, setFailed] = useState(false);
  const here = source !== null && (!worker || failed || (done === null && source.length <= FORMAT_HERE_MAX));
  const local = useMemo(() => (here ? { source, tree: hastOf(source) } : null), [here, source]);
  // Kept as what was shown last, so that the text's next state, formatted in the worker, replaces it; let go with
  // what is shown when nothing is wanted (a piece of a closed session that the reader left gives its memory back).
  if (local && worker && !failed && done?.source !== local.source) setDone(local);
  if (source === null && done !== null) setDone(null);
  useEffect(() => {
    if (here || source === null || !worker || done?.source === source) return;
    let live = true;
    worker.format(slot, source).then(
      (tree) => {
        if (live) startTransition(() => setDone({ source, tree }));
      },
      (e: unknown) => {
        // The page formats on its own from now on.
        if (live && !(e instanceof Superseded)) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [here, source, worker, slot, done]);
  if (source === null) return null;
  return local ?? done;
}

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

// The elements of a formatted text, with the search hit (which match of the query in its shown text) marked.
// numbers: the footnotes' numbers over the whole answer, as the references show them.
export function elementsOf(
  formatted: Formatted,
  components: Components,
  mark: MarkAt | null,
  numbers: ReadonlyMap<string, number> | null = null,
): ReactNode {
  let tree = formatted.tree;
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
