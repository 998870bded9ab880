// @vitest-environment jsdom
// The panels' shared hooks: a control's command, a question about one thing, and a panel's failure line.
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useAnswer, useCommand, useFailureLine } from "./hooks";
import { nativeFailure } from "./test/fakeBridge";
import { failed, type Failed } from "./state/failureText";

// A promise the test settles.
function later<T>() {
  let resolve: (v: T) => void = () => {};
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("a control's command", () => {
  it("is busy while it runs, answers its result, and words its failure after the control's own words", async () => {
    const { result } = renderHook(() => useCommand());
    const work = later<number>();
    let answer: Promise<number | undefined> = Promise.resolve(undefined);
    act(() => void (answer = result.current.run("Could not count", () => work.promise)));
    expect(result.current.busy).toBe(true);
    await act(() => {
      work.resolve(3);
      return work.promise;
    });
    expect(await answer).toBe(3);
    expect(result.current).toMatchObject({ busy: false, error: null });

    await act(() => result.current.run("Could not count", () => nativeFailure("disk full")));
    expect(result.current).toMatchObject({ busy: false, error: { what: "Could not count", native: "disk full" } });
    // The next run puts the old failure away.
    await act(() => result.current.run("Could not count", () => Promise.resolve(1)));
    expect(result.current.error).toBeNull();
  });

  it("hands its failures to the panel's line when the panel has one", async () => {
    const told: Array<Failed | null> = [];
    const { result } = renderHook(() => useCommand((t) => told.push(t)));
    await act(() => result.current.run("Could not start the gateway", () => nativeFailure("port in use")));
    expect(told).toEqual([null, { what: "Could not start the gateway", native: "port in use" }]);
    expect(result.current.error).toBeNull();
  });
});

describe("a question about one thing", () => {
  it("drops the answer for a key no longer shown, and asks again for a new key", async () => {
    const asked: Record<string, ReturnType<typeof later<string>>> = { a: later(), b: later() };
    const { result, rerender } = renderHook(({ key }) => useAnswer(key, () => asked[key].promise), {
      initialProps: { key: "a" },
    });
    rerender({ key: "b" });
    await act(() => {
      asked.a.resolve("thumb of a");
      return asked.a.promise;
    });
    expect(result.current).toEqual({ value: null, error: null });
    await act(() => {
      asked.b.resolve("thumb of b");
      return asked.b.promise;
    });
    expect(result.current).toMatchObject({ value: "thumb of b", error: null });
  });

  it("gives the native side's text when the question failed", async () => {
    const { result } = renderHook(() => useAnswer("x", () => nativeFailure("no such file")));
    await act(async () => {});
    expect(result.current).toMatchObject({ value: null, error: "no such file" });
  });
});

describe("a panel's failure line", () => {
  it("shows the failed reading until put away, then only a different one; the panel's own failure first", () => {
    const { result, rerender } = renderHook<ReturnType<typeof useFailureLine>, { reading: Failed | null }>(
      ({ reading }) => useFailureLine(reading),
      { initialProps: { reading: failed("Could not read the X", "a") } },
    );
    expect(result.current[0]).toEqual(failed("Could not read the X", "a"));
    act(() => result.current[1](failed("Could not save the X", "b")));
    expect(result.current[0]).toEqual(failed("Could not save the X", "b"));
    act(() => result.current[1](null));
    expect(result.current[0]).toBeNull();
    // The same failure read again (a new value each render) stays put away.
    rerender({ reading: failed("Could not read the X", "a") });
    expect(result.current[0]).toBeNull();
    rerender({ reading: failed("Could not read the X", "c") });
    expect(result.current[0]).toEqual(failed("Could not read the X", "c"));
  });
});
