// @vitest-environment jsdom
// The formatting worker starts once the agent is ready, before the first answer needs it; a chat whose agent is not
// ready starts none.
import { fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AcpStatus } from "../bridge";
import { resetFormatter } from "../markdown/formatter";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { Chat } from "./Chat";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

const { bridge } = withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));

let started = 0;
class CountedWorker {
  onmessage: unknown = null;
  onerror: unknown = null;
  constructor() {
    started++;
  }
  postMessage() {}
  terminate() {}
}

beforeEach(() => {
  started = 0;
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
});
