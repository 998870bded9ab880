// The set-up most page tests share: each test gets a fresh FakeBridge, shaped by the file's own answers and installed,
// with console.log collected into `log`; after each test the page is unmounted, the bridge removed and every spy
// restored.
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { FakeBridge } from "./fakeBridge";

export interface BridgeFixture {
  // Stands for the current test's bridge: the file keeps one name while each test gets a new bridge behind it.
  readonly bridge: FakeBridge;
  // The lines logged during the current test.
  readonly log: string[];
  // Delivers a native event inside act(), so that what it changes has rendered when this returns.
  readonly emit: (event: string, payload: unknown) => void;
}

// Registers the beforeEach and afterEach hooks; call it at the top of a test file (or of a describe block).
export function withFakeBridge(answers: (bridge: FakeBridge) => FakeBridge = (b) => b): BridgeFixture {
  let current: FakeBridge | null = null;
  const log: string[] = [];
  const live = (): FakeBridge => {
    if (!current) throw new Error("the fake bridge is used outside a test");
    return current;
  };
  const bridge = new Proxy({} as FakeBridge, {
    get(_, prop) {
      const target = live();
      const value: unknown = Reflect.get(target, prop, target);
      return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
    },
  });

  beforeEach(() => {
    log.length = 0;
    vi.spyOn(console, "log").mockImplementation((line: string) => void log.push(line));
    current = answers(new FakeBridge()).install();
  });

  afterEach(() => {
    cleanup();
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  return { bridge, log, emit: (event, payload) => act(() => live().emit(event, payload)) };
}

// What the main window asks for as it mounts, answered as a signed-out user with the agent and the gateway idle.
export function mainPageAnswers(bridge: FakeBridge): FakeBridge {
  return bridge
    .answer("auth_get_user", null)
    .answer("acp_status", { kind: "idle" })
    .answer("gateway_status_cmd", { kind: "idle" });
}

export const byId = (id: string) => document.getElementById(id) as HTMLElement;

// The text of an error line, without its dismiss button.
export const errorLine = (id: string) => document.getElementById(id)?.querySelector(".failure-sentence")?.textContent;
