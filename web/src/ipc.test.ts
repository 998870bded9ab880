import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, type NativeEvent } from "./ipc";
import { nativeFailure } from "./test/fakeBridge";

type Global = { __TOVIK_IPC__?: unknown };

function installHook(answers: Record<string, { ok?: unknown; err?: string }>, listenRefusal?: string) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const listeners = new Map<string, (e: NativeEvent<unknown>) => void>();
  (globalThis as Global).__TOVIK_IPC__ = {
    invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) return nativeFailure(`Command ${cmd} not found`);
      return a.err !== undefined ? nativeFailure(a.err) : Promise.resolve(a.ok);
    },
    listen(event: string, handler: (e: NativeEvent<unknown>) => void) {
      if (listenRefusal !== undefined) return nativeFailure(listenRefusal);
      listeners.set(event, handler);
      return Promise.resolve(() => {
        listeners.delete(event);
      });
    },
  };
  return { calls, listeners };
}

afterEach(() => {
  delete (globalThis as Global).__TOVIK_IPC__;
});

describe("invoke", () => {
  it("sends the command with its arguments (an empty object when none) and answers the value", async () => {
    const { calls } = installHook({ app_platform: { ok: "linux" }, echo: { ok: { a: 1 } } });
    await expect(invoke<string>("app_platform")).resolves.toBe("linux");
    await expect(invoke("echo", { a: 1 })).resolves.toEqual({ a: 1 });
    expect(calls).toEqual([
      { cmd: "app_platform", args: {} },
      { cmd: "echo", args: { a: 1 } },
    ]);
  });

  it("rejects with the command's error text", async () => {
    installHook({ broken: { err: "disk full" } });
    await expect(invoke("broken")).rejects.toBe("disk full");
    await expect(invoke("missing")).rejects.toBe("Command missing not found");
  });

  it("rejects, without throwing, on a page that has no bridge", async () => {
    let answer: Promise<unknown> | undefined;
    expect(() => {
      answer = invoke("app_platform");
    }).not.toThrow();
    await expect(answer).rejects.toThrow("the native bridge is not available");
  });
});

describe("listen", () => {
  it("delivers events to the handler until unlistened", async () => {
    const { listeners } = installHook({});
    const seen: unknown[] = [];
    const stop = await listen<number>("gateway:status", (e) => seen.push(e.payload));
    listeners.get("gateway:status")?.({ event: "gateway:status", payload: 7 });
    stop();
    expect(seen).toEqual([7]);
    expect(listeners.has("gateway:status")).toBe(false);
  });

  it("rejects with the shell's refusal where the window may not subscribe", async () => {
    installHook({}, "Command plugin:event|listen not allowed by ACL");
    await expect(listen("gateway:status", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });

  it("rejects, without throwing, on a page that has no bridge", async () => {
    let answer: Promise<unknown> | undefined;
    expect(() => {
      answer = listen("gateway:status", () => {});
    }).not.toThrow();
    await expect(answer).rejects.toThrow("the native bridge is not available");
  });
});
