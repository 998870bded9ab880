// @vitest-environment jsdom
// A ten-megabyte answer streamed into the chat, in one chunk and in 100,000 chunks: how long until the whole
// answer is on the page, and the longest stretch the main thread was busy meanwhile (a page that stays
// responsive never holds it long). Reported, not asserted: `npm run bench`.
import { cleanup, render } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";
import type { AcpStatus } from "./bridge";
import { Chat } from "./components/Chat";
import { FakeBridge, update } from "./test/fakeBridge";

const SID = "bench-1";
const TEN_MB = 10 * 1024 * 1024;
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "bench" };

// Markdown as an agent writes it: paragraphs, a list, a fenced code block, a table.
function answer(): string {
  const block =
    "The report covers **three** areas, each with `inline code` and a [link](https://example.com/docs).\n\n" +
    "- first point, stated plainly\n- second point, with more words to it\n\n" +
    "```ts\nconst total = items.reduce((a, b) => a + b, 0);\n```\n\n" +
    "| name | value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n";
  return block.repeat(Math.ceil(TEN_MB / block.length)).slice(0, TEN_MB) + "\n\nTHE END";
}

const text = answer();
// The page runs as in a window: React renders on its own schedule, not inside act().
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
const settle = () => new Promise((r) => setTimeout(r, 0));
const figures: string[] = [];

// Gaps between timer ticks: the longest is the longest task that held the main thread.
function watchMainThread(): () => number {
  let last = performance.now();
  let longest = 0;
  let on = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (on) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  return () => {
    on = false;
    return Math.max(longest, performance.now() - last);
  };
}

async function stream(chunks: number) {
  const bridge = new FakeBridge().answer("acp_new_session", SID).hold("acp_prompt").install();
  render(<Chat agent={ready} />);
  while (!document.getElementById("session-new")) await settle();
  document.getElementById("session-new")!.click();
  while (!document.getElementById("chat-log")) await settle();
  const size = Math.ceil(text.length / chunks);
  const started = performance.now();
  const stop = watchMainThread();
  for (let at = 0; at < text.length; at += size)
    bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: text.slice(at, at + size) }));
  // Rendered once the answer's last words are on the page.
  while (
    !document.querySelector('[data-testid="agent-answer"] .answer-text > :last-child')?.textContent?.includes("THE END")
  )
    await settle();
  const rendered = performance.now() - started;
  const longest = stop();
  figures.push(
    `${chunks.toLocaleString("en")} chunk(s): rendered in ${rendered.toFixed(0)} ms, longest main-thread task ${longest.toFixed(0)} ms`,
  );
  cleanup();
  FakeBridge.uninstall();
}

describe("10 MB answer", () => {
  bench("one chunk", () => stream(1), { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 });
  bench("100,000 chunks", () => stream(100_000), { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 });
});

afterAll(() => {
  console.info(["", ...figures].join("\n"));
});
