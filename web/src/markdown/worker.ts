// The formatting worker: Markdown in, its HTML tree out (see hast.ts), off the page's own thread.
import { hastOf } from "./hast";

export interface FormatRequest {
  id: number;
  source: string;
}
export type FormatReply = { id: number; tree: ReturnType<typeof hastOf> } | { id: number; error: string };

// The worker's own scope (the page's type library knows only windows).
const scope = self as unknown as {
  onmessage: ((ev: MessageEvent<FormatRequest>) => void) | null;
  postMessage(reply: FormatReply): void;
};

scope.onmessage = (ev) => {
  const { id, source } = ev.data;
  let reply: FormatReply;
  try {
    reply = { id, tree: hastOf(source) };
  } catch (e) {
    reply = { id, error: e instanceof Error ? e.message : String(e) };
  }
  scope.postMessage(reply);
};
