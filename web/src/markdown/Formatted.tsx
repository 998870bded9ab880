// A formatted tree (hast.ts) shown as the page's elements, and the hook that formats a text, in the worker where
// the page has one. The formatting code itself (the parser and the making of elements, render.ts) is a file of its
// own, loaded when the first text needs formatting or at the warm-up once the agent is ready, not at start: a text
// to format before it is there is shown as it came (useFormatted gives no tree) and formatted once it is.
import type { Root } from "hast";
import { startTransition, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import type { Components } from "react-markdown";
import type { MarkAt } from "../components/findMark";
import { formatter, newSlot, Superseded } from "./formatter";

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

type FormattingCode = typeof import("./render");

// The formatting code once loaded; the load under way or done (null: not asked for yet), and whoever waits for it.
let loaded: FormattingCode | null = null;
let loading: Promise<FormattingCode> | null = null;
const waiting = new Set<() => void>();
let load: () => Promise<FormattingCode> = () => import("./render");

// Loads the formatting code, once: answers it once it is there. A load that failed is not tried again (the page's
// files are damaged or gone): the texts stay shown as they came, and the engine's words go to the log.
export function formattingCode(): Promise<FormattingCode> {
  loading ??= load().then(
    (code) => {
      loaded = code;
      for (const w of Array.from(waiting)) w();
      return code;
    },
    (e: unknown) => {
      console.error("the formatting code did not load: " + String(e));
      throw e;
    },
  );
  return loading;
}

// For tests: the page as at start, the formatting code not loaded, loaded by how (the page's own file by default).
export function forgetFormattingCode(how?: () => Promise<FormattingCode>): void {
  loaded = null;
  loading = null;
  load = how ?? (() => import("./render"));
}

const followCode = (w: () => void) => {
  waiting.add(w);
  return () => void waiting.delete(w);
};
const codeNow = () => loaded;

// The formatting code, or null until it is there; wanted: a text needs it, which loads it.
function useFormattingCode(wanted: boolean): FormattingCode | null {
  const code = useSyncExternalStore(followCode, codeNow);
  useEffect(() => {
    if (wanted && !code) formattingCode().catch(() => {});
  }, [wanted, code]);
  return code;
}

// Formats one of WARM_TEXTS (in turn, from 0) and makes its elements, as the page does for an answer; the first
// step loads the formatting code, and each step runs in a task of its own once it is there.
export function warmFormatting(step: number): void {
  const source = WARM_TEXTS[step % WARM_TEXTS.length];
  const warm = (code: FormattingCode) => void code.elementsOfTree(code.hastOf(source), {}, null, null);
  if (loaded) warm(loaded);
  else
    formattingCode().then(
      (code) => setTimeout(() => warm(code), 0),
      () => {},
    );
}

// The tree of source (null: none wanted). Formatting in the worker, the hook gives the tree of the text it formatted
// before until the worker answers (null when there was none); the answer is rendered as a transition.
export function useFormatted(source: string | null): Formatted | null {
  const code = useFormattingCode(source !== null);
  const worker = formatter();
  const [slot] = useState(newSlot);
  const [done, setDone] = useState<Formatted | null>(null);
  const [failed, setFailed] = useState(false);
  // Formatted on the page (once the formatting code is there) rather than in the worker.
  const onPage = source !== null && (!worker || failed || (done === null && source.length <= FORMAT_HERE_MAX));
  const here = onPage && code !== null;
  const local = useMemo(() => (here && code ? { source, tree: code.hastOf(source) } : null), [here, code, source]);
  // Kept as what was shown last, so that the text's next state, formatted in the worker, replaces it; let go with
  // what is shown when nothing is wanted (a piece of a closed session that the reader left gives its memory back).
  if (local && worker && !failed && done?.source !== local.source) setDone(local);
  if (source === null && done !== null) setDone(null);
  useEffect(() => {
    if (onPage || source === null || !worker || done?.source === source) return;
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
  }, [onPage, source, worker, slot, done]);
  if (source === null || code === null) return null;
  return local ?? done;
}

// The elements of a formatted text, with the search hit (which match of the query in its shown text) marked.
// numbers: the footnotes' numbers over the whole answer, as the references show them. A tree comes from
// useFormatted, which gives one only once the formatting code is there.
export function elementsOf(
  formatted: Formatted,
  components: Components,
  mark: MarkAt | null,
  numbers: ReadonlyMap<string, number> | null = null,
): ReactNode {
  return loaded ? loaded.elementsOfTree(formatted.tree, components, mark, numbers) : formatted.source;
}
