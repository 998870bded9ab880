// @vitest-environment jsdom
// An answer formatted by a page that has a worker: a short text is formatted at once, a streaming text keeps the
// formatting it had until the worker's formatting of its latest state arrives, and a worker that fails leaves the
// formatting to the page.
import { act, render, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerText } from "../components/AnswerText";
import {
  forgetFormattingCode,
  formattingCode,
  useFormatted,
  WARM_TEXTS,
  warmFormatting,
  type Formatted,
} from "./Formatted";
import { releaseFormatter, resetFormatter } from "./formatter";
import { hastOf } from "./hast";
import type { FormatReply, FormatRequest } from "./worker";

const sent: string[] = [];

// Answers each text in a later task, as a worker does.
class AnsweringWorker {
  onmessage: ((ev: MessageEvent<FormatReply>) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  postMessage(req: FormatRequest) {
    sent.push(req.source);
    setTimeout(() => this.onmessage?.({ data: { id: req.id, tree: hastOf(req.source) } } as MessageEvent<FormatReply>));
  }
  terminate() {}
}

// Fails as a worker whose script cannot load does.
class FailingWorker extends AnsweringWorker {
  postMessage(req: FormatRequest) {
    sent.push(req.source);
    setTimeout(() => this.onerror?.({ message: "", preventDefault() {} } as ErrorEvent));
  }
}

beforeEach(() => {
  sent.length = 0;
  resetFormatter();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetFormatter();
});

const long = (end: string) => "**hi** there\n\n" + "Some more words. ".repeat(100) + `**${end}**`;

describe("an answer formatted in a worker", () => {
  it("formats a short text at once and keeps a streaming text formatted while the worker formats its next state", async () => {
    vi.stubGlobal("Worker", AnsweringWorker);
    const { container, rerender } = render(<AnswerText text="**hi** there" onOpenError={() => {}} />);
    expect(container.querySelector("strong")?.textContent).toBe("hi");
    expect(sent).toEqual([]);

    act(() => rerender(<AnswerText text={long("middle")} onOpenError={() => {}} />));
    expect(container.querySelector(".md-plain")).toBeNull();
    expect(container.querySelector("strong")?.textContent).toBe("hi");
    await waitFor(() => expect(container.querySelectorAll("strong")[1]?.textContent).toBe("middle"));

    act(() => rerender(<AnswerText text={long("end")} onOpenError={() => {}} />));
    expect(container.querySelector(".md-plain")).toBeNull();
    await waitFor(() => expect(container.querySelectorAll("strong")[1]?.textContent).toBe("end"));
    expect(sent).toEqual([long("middle"), long("end")]);
  });

  it("is formatted by the page when the worker fails", async () => {
    vi.stubGlobal("Worker", FailingWorker);
    const { container } = render(<AnswerText text={long("end")} onOpenError={() => {}} />);
    await waitFor(() => expect(container.querySelectorAll("strong")[1]?.textContent).toBe("end"));
    expect(sent).toEqual([long("end")]);
    expect(console.warn).toHaveBeenCalledWith(
      "the formatting worker failed: it could not start; formatting on the page",
    );
  });

  it("lets go of a tree once none is wanted, and formats again when one is", async () => {
    vi.stubGlobal("Worker", AnsweringWorker);
    const { result, rerender } = renderHook<Formatted | null, string | null>((source) => useFormatted(source), {
      initialProps: long("kept"),
    });
    await waitFor(() => expect(result.current?.source).toBe(long("kept")));
    rerender(null);
    expect(result.current).toBeNull();
    rerender(long("kept"));
    expect(result.current).toBeNull(); // nothing held over: the worker is asked again
    await waitFor(() => expect(result.current?.source).toBe(long("kept")));
    expect(sent).toEqual([long("kept"), long("kept")]);
  });

  it("keeps a shown answer formatted once its worker was let go, and a new worker formats it when asked again", async () => {
    const workers: { ended: boolean }[] = [];
    vi.stubGlobal(
      "Worker",
      class extends AnsweringWorker {
        ended = false;
        constructor() {
          super();
          workers.push(this);
        }
        terminate() {
          this.ended = true;
        }
      },
    );
    const { result, rerender } = renderHook<Formatted | null, string | null>((source) => useFormatted(source), {
      initialProps: long("kept"),
    });
    await waitFor(() => expect(result.current?.source).toBe(long("kept")));
    releaseFormatter(); // the chat's sessions closed
    expect(workers.map((w) => w.ended)).toEqual([true]);
    rerender(long("kept"));
    expect(result.current?.source).toBe(long("kept")); // still shown as it was
    rerender(null); // the reader left it
    rerender(long("kept")); // and came back
    await waitFor(() => expect(result.current?.source).toBe(long("kept")));
    expect(workers.map((w) => w.ended)).toEqual([true, false]);
    expect(sent).toEqual([long("kept"), long("kept")]);
  });
});

describe("the formatting warmed before the first answer", () => {
  it("runs each kind of Markdown through the page's formatting and starts no worker", () => {
    const started = vi.fn();
    vi.stubGlobal(
      "Worker",
      class extends AnsweringWorker {
        constructor() {
          super();
          started();
        }
      },
    );
    const tags = new Set<string>();
    const walk = (node: { type: string; tagName?: string; children?: unknown[] }) => {
      if (node.type === "element" && node.tagName) tags.add(node.tagName);
      for (const child of node.children ?? []) walk(child as typeof node);
    };
    for (let step = 0; step < WARM_TEXTS.length; step++) {
      warmFormatting(step);
      walk(hastOf(WARM_TEXTS[step]));
    }
    const kinds = "p em strong code del a h1 ul ol input blockquote sup section table pre hr img".split(" ");
    expect(kinds.filter((k) => !tags.has(k))).toEqual([]);
    expect(started).not.toHaveBeenCalled();
  });
});

describe("the formatting code, a file of its own", () => {
  // The page as at start: the code not loaded; the load ends when the test lets it (the real file, or a failure).
  let letLoad: (ok: boolean) => void = () => {};
  let loads = 0;
  beforeEach(() => {
    loads = 0;
    forgetFormattingCode(() => {
      loads++;
      return new Promise<boolean>((resolve) => (letLoad = resolve)).then((ok) => {
        if (!ok) throw new Error("Importing a module script failed.");
        return import("./render");
      });
    });
  });
  afterEach(() => forgetFormattingCode());

  const answer = "**bold** first\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nthen `code` last";

  it("loaded once a text needs it: a text that comes before it shows as it came, then formatted", async () => {
    vi.stubGlobal("Worker", AnsweringWorker);
    const view = render(<AnswerText text={answer.slice(0, 20)} onOpenError={() => {}} />);
    // The answer streams on while the code loads: its latest text is shown whole, as it came.
    view.rerender(<AnswerText text={answer} onOpenError={() => {}} />);
    await act(async () => {});
    expect(loads).toBe(1);
    expect(view.container.querySelector("strong")).toBeNull();
    expect(view.container.textContent).toBe(answer);

    act(() => letLoad(true));
    await waitFor(() => expect(view.container.querySelector("strong")?.textContent).toBe("bold"));
    expect(view.container.querySelector("table")).not.toBeNull();
    expect(view.container.textContent.replace(/\s+/g, " ")).toMatch(/^bold first a ?b ?1 ?2 then code last$/);
    expect(loads).toBe(1);
  });

  it("is loaded by the warm-up, which then formats each of its texts", async () => {
    warmFormatting(0);
    warmFormatting(1);
    expect(loads).toBe(1);
    letLoad(true);
    await formattingCode();
    const view = render(<AnswerText text={answer} onOpenError={() => {}} />);
    expect(view.container.querySelector("strong")?.textContent).toBe("bold");
  });

  it("that did not load leaves the texts as they came, says why in the log, and is not asked for again", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = render(<AnswerText text={answer} onOpenError={() => {}} />);
    act(() => letLoad(false));
    view.rerender(<AnswerText text={answer + " more"} onOpenError={() => {}} />);
    await act(async () => {});
    expect(view.container.textContent).toBe(answer + " more");
    expect(view.container.querySelector("strong")).toBeNull();
    expect(loads).toBe(1);
    expect(errors.mock.calls.flat().join(" ")).toMatch(/the formatting code did not load: .*module script failed/);
  });
});
