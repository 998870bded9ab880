// For the end-to-end tests: once the chat log's last turn has ended, whether its end is on screen ("E2E log-end
// shown" or "hidden"), said once its answer is shown whole and the layout has settled (the content kept its height
// for a frame), and again whenever that changes as the log scrolls or changes size, at most once a frame; and where
// the log is ("E2E log-box <left> <top> <right> <bottom>"), for a test that clicks it to scroll it with its keys.
// It watches the page from outside the log: nothing is worked out when the lines are off.
import { e2eLine, e2eSwitchedOn } from "../e2e";
import { nextFrame } from "../components/nextFrame";

// Whether the turn's end (its last end line: "Done.", the stopped or failed line) and its answer's Copy, when it has
// one, lie inside the log's visible box.
function turnEndShown(log: HTMLElement, turn: Element): boolean {
  const ends = turn.querySelectorAll("[data-testid='stop-reason'], [data-testid='turn-error']");
  const end = ends[ends.length - 1];
  if (!end) return false;
  const box = log.getBoundingClientRect();
  const bottom = box.top + log.clientHeight;
  const inside = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= bottom + 1;
  };
  const copy = turn.querySelector("[data-testid='turn-actions'] button");
  return inside(end) && (!copy || inside(copy));
}

// Follows one ended turn of a log until it is let go.
function followEnd(log: HTMLElement, content: Element, turn: Element): () => void {
  const box = log.getBoundingClientRect();
  e2eLine("log-box", [box.left, box.top, box.right, box.bottom].map(Math.round).join(" "));
  let said: boolean | null = null;
  let height = -1;
  let cancel: (() => void) | null = null;
  const check = () => {
    cancel = null;
    // An answer still being shown a part a frame has not reached its end yet.
    if (turn.querySelector(".answer-text[data-revealing]")) {
      cancel = nextFrame(check);
      return;
    }
    const h = content.getBoundingClientRect().height;
    if (said === null && h !== height) {
      height = h;
      cancel = nextFrame(check);
      return;
    }
    const shown = turnEndShown(log, turn);
    if (shown !== said) e2eLine("log-end", shown ? "shown" : "hidden");
    said = shown;
  };
  const schedule = () => {
    cancel ??= nextFrame(check);
  };
  schedule();
  log.addEventListener("scroll", schedule);
  const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
  ro?.observe(log);
  ro?.observe(content);
  return () => {
    cancel?.();
    log.removeEventListener("scroll", schedule);
    ro?.disconnect();
  };
}

// Watches the page's chat log (#chat-log) for its last turn to end; answers a function that stops watching.
export function watchChatLogEnd(root: Node = document.body): () => void {
  if (!e2eSwitchedOn() || typeof MutationObserver === "undefined") return () => {};
  // The turn followed (its log and id), and how to let it go.
  let followed: { log: Element; id: string; stop: () => void } | null = null;
  const look = () => {
    const log = document.getElementById("chat-log");
    const content = log?.firstElementChild;
    const turns = log?.querySelectorAll("[data-turn-id]");
    const last = turns?.[turns.length - 1];
    const ended = last?.getAttribute("data-running") === "false" ? last : null;
    const id = ended?.getAttribute("data-turn-id") ?? null;
    if (followed && followed.log === log && followed.id === id) return;
    followed?.stop();
    followed = null;
    if (log && content && ended && id !== null) followed = { log, id, stop: followEnd(log, content, ended) };
  };
  const mo = new MutationObserver(look);
  mo.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-running"] });
  look();
  return () => {
    mo.disconnect();
    followed?.stop();
    followed = null;
  };
}
