// Stands in for the view's ResizeObserver in page tests (jsdom lays nothing out): the test says which element changed
// size. Install it with vi.stubGlobal("ResizeObserver", FakeResizeObserver).
export class FakeResizeObserver {
  static all: FakeResizeObserver[] = [];
  observed = new Set<Element>();
  constructor(private readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.all.push(this);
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
  // Tells every observer of el that it changed size.
  static resized(el: Element) {
    for (const o of FakeResizeObserver.all)
      if (o.observed.has(el)) o.callback([{ target: el } as unknown as ResizeObserverEntry], o);
  }
}
