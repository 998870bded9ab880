// @vitest-environment jsdom
// A long answer in the log: a piece holds its text only once the reader has come near it, is formatted after that,
// and keeps both when the reader moves on; the piece still streaming is always shown formatted.
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerText } from "./AnswerText";

// Stands in for the view's IntersectionObserver: the test says which pieces have come near.
class FakeObserver {
  static all: FakeObserver[] = [];
  observed = new Set<Element>();
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeObserver.all.push(this);
  }
  observe(el: Element) {
    this.observed.add(el);
  }
  unobserve(el: Element) {
    this.observed.delete(el);
  }
  disconnect() {
    this.observed.clear();
  }
  static near(el: Element) {
    for (const o of FakeObserver.all)
      if (o.observed.has(el))
        o.callback([{ target: el, isIntersecting: true } as unknown as IntersectionObserverEntry], o as never);
  }
}

beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal("IntersectionObserver", FakeObserver);
});
afterEach(() => vi.unstubAllGlobals());

// A heading and one paragraph longer than a piece's least size: each section is a piece of its own.
function section(k: number): string {
  return (
    `## Section ${k}\n\n` + `Some prose of section ${k} with a [link](https://example.com/${k}).\n`.repeat(70) + "\n"
  );
}

describe("a long answer's pieces", () => {
  it("hold their text once near, are formatted after, and keep both; the last one always is", async () => {
    const text = [0, 1, 2, 3].map(section).join("").trimEnd();
    const { container } = render(<AnswerText text={text} onOpenError={() => {}} />);
    const pieces = () => Array.from(container.querySelectorAll(".answer-text > div"));
    await waitFor(() => expect(pieces().length).toBe(4));
    const [first, second, third, last] = pieces();
    for (const away of [first, second, third]) {
      expect(away.className).toBe("piece-away");
      expect(away.textContent).toBe("");
      expect(parseInt((away as HTMLElement).style.height)).toBeGreaterThan(100);
    }
    expect(last.querySelector("h2")?.textContent).toBe("Section 3");

    act(() => FakeObserver.near(second));
    const shown = pieces()[1];
    expect(shown.textContent).toContain("Some prose of section 1");
    await waitFor(() => expect(pieces()[1].querySelector("h2")?.textContent).toBe("Section 1"));
    expect(pieces()[0].className).toBe("piece-away");
    expect(pieces()[2].className).toBe("piece-away");

    // Coming near again changes nothing: the piece stays formatted.
    act(() => FakeObserver.near(pieces()[1]));
    expect(pieces()[1].querySelector("h2")?.textContent).toBe("Section 1");
    expect(pieces()[1].querySelector("a")?.getAttribute("href")).toBe("https://example.com/1");
  });
});
