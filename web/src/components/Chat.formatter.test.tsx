// @vitest-environment jsdom
// The formatting worker starts, and the page's formatting code is warmed, once the agent is ready, before the first
// answer needs them; a chat whose agent is not ready starts and warms none (its compiled code is memory held from
// then on).
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AcpStatus } from "../bridge";
import { WARM_TEXTS, warmFormatting } from "../markdown/Formatted";
import { resetFormatter } from "../markdown/formatter";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { Chat } from "./Chat";

vi.mock("../markdown/Formatted", async (original) => ({
  ...(await original<typeof import("../markdown/Formatted")>()),
  warmFormatting: vi.fn(),
}));

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

const { bridge } = withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));

let started = 0;
let ended = 0;
class CountedWorker {
  onmessage: unknown = null;
  onerror: unknown = null;
  constructor() {
    started++;
  }
  postMessage() {}
  terminate() {
    ended++;
  }
}

beforeEach(() => {
  started = 0;
  ended = 0;
  resetFormatter();
  vi.stubGlobal("Worker", CountedWorker);
});
afterEach(() => {
  vi.unstubAllGlobals();
  resetFormatter();
});

describe("the formatting worker", () => {
  it("starts once the agent is ready, before any session or answer, and only once", async () => {
    const starting: AcpStatus = { kind: "starting" };
    const view = render(<Chat agent={starting} />);
    expect(started).toBe(0);
    view.rerender(<Chat agent={ready} />);
    expect(started).toBe(1);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    expect(bridge.callsOf("acp_prompt")).toHaveLength(0);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.callsOf("acp_new_session")).toHaveLength(2));
    expect(started).toBe(1);
  });

  it("ends when the agent stops (its sessions close) and starts anew when it is ready again", async () => {
    const view = render(<Chat agent={ready} />);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    expect([started, ended]).toEqual([1, 0]);
    view.rerender(<Chat agent={{ kind: "idle" }} />);
    expect([started, ended]).toEqual([1, 1]);
    view.rerender(<Chat agent={ready} />);
    expect([started, ended]).toEqual([2, 1]);
  });
});

describe("the formatting warm-up", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.mocked(warmFormatting).mockClear();
  });

  it("runs each text once, after the agent is first ready, and not again when it is ready again", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const wait = () => {
      act(() => {
        vi.advanceTimersByTime(10_000);
      });
    };
    const view = render(<Chat agent={null} />);
    wait();
    view.rerender(<Chat agent={{ kind: "starting" }} />);
    wait();
    expect(warmFormatting).not.toHaveBeenCalled();
    view.rerender(<Chat agent={ready} />);
    wait();
    expect(vi.mocked(warmFormatting).mock.calls).toEqual(WARM_TEXTS.map((_, step) => [step]));
    view.rerender(<Chat agent={{ kind: "starting" }} />);
    view.rerender(<Chat agent={ready} />);
    wait();
    expect(warmFormatting).toHaveBeenCalledTimes(WARM_TEXTS.length);
  });
});
