// Stands in for the view's IntersectionObserver in page tests: the test says which elements have come near the
// view and which the reader has left. Install it with vi.stubGlobal("IntersectionObserver", FakeObserver).
export class FakeObserver {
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
  // Tells every observer of el whether it is near the view now.
  static report(el: Element, isIntersecting: boolean) {
    for (const o of FakeObserver.all)
      if (o.observed.has(el))
        o.callback([{ target: el, isIntersecting } as unknown as IntersectionObserverEntry], o as never);
  }
  static near(el: Element) {
    FakeObserver.report(el, true);
  }
}
