// @vitest-environment jsdom
// A page loaded again after its web process ended shows the install the page before it started: running, with its
// last progress and the form held, then its outcome once the native side has it; one that ended meanwhile, at once.
// An ordinary load does not ask.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { OperationUnderWay } from "../bridge";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { operationCheckMs } from "../operations";
import { AgentsView } from "./AgentsView";

const op = (outcome: OperationUnderWay["outcome"], progress: unknown = null): OperationUnderWay => ({
  id: 3,
  kind: "agent-apply",
  subject: "fresh",
  progress,
  outcome,
});
let ops: OperationUnderWay[] = [];

const { bridge, emit } = withFakeBridge((b) =>
  b.answer("component_list_installed", []).answer("operations_under_way", () => ops),
);

const mark = (on: boolean) => {
  const g = globalThis as { __TOVIK_PAGE_ENDED__?: unknown };
  if (on) g.__TOVIK_PAGE_ENDED__ = "crashed";
  else delete g.__TOVIK_PAGE_ENDED__;
};
beforeEach(() => {
  operationCheckMs.value = 10;
  mark(true);
});
afterEach(() => mark(false));

describe("after the page was loaded again", () => {
  it("shows the install under way with its progress, holds the form, then shows its outcome", async () => {
    ops = [
      { ...op({ ok: { applied: true, version: "0.9.0", blocked: null, message: "old" } }), id: 1 },
      op(null, { agentId: "fresh", phase: "download", percent: 40 }),
    ];
    render(<AgentsView />);
    await waitFor(() => expect(byId("agents-progress").textContent).toContain("Downloading the package (40%)"));
    fireEvent.change(byId("agents-manifest"), {
      target: {
        value: JSON.stringify({ componentId: "agent/fresh", version: "1.0.0", artifact: { url: "u", sha512: "a" } }),
      },
    });
    expect((byId("agents-apply") as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(bridge.subscribed("agent:apply-progress")).toBe(true));
    emit("agent:apply-progress", { agentId: "fresh", phase: "verify", percent: 100 });
    expect(byId("agents-progress").textContent).toContain("Checking the package");

    await act(async () => {
      ops = [op({ ok: { applied: true, version: "1.0.0", blocked: null, message: "fresh updated to 1.0.0" } })];
      await new Promise((r) => setTimeout(r, 0));
    });
    await waitFor(() => expect(byId("agents-outcome").textContent).toBe("Installed: fresh updated to 1.0.0."));
    expect(byId("agents-progress")).toBeNull();
    expect((byId("agents-apply") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the outcome of an install that ended while no page was there, its native text behind Details", async () => {
    ops = [op({ error: "sha512 mismatch for /tmp/x.zip: expected ab, got cd" })];
    render(<AgentsView />);
    await waitFor(() => expect(byId("agents-outcome").getAttribute("role")).toBe("alert"));
    expect(byId("agents-outcome").textContent).toMatch(/^Could not install fresh because .*Details$/);
  });

  it("is not asked after an ordinary load", async () => {
    mark(false);
    ops = [op(null)];
    render(<AgentsView />);
    await waitFor(() => expect(bridge.subscribed("agent:apply-progress")).toBe(true));
    expect(bridge.callsOf("operations_under_way")).toHaveLength(0);
    expect(byId("agents-progress")).toBeNull();
  });
});
