// @vitest-environment jsdom
// A page loaded again after its web process ended shows the update download the page before it started: running
// with its last progress, then the installer it downloaded (ready to install) or its failure.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { OperationUnderWay } from "../bridge";
import { operationCheckMs } from "../operations";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { AppUpdatePanel } from "./AppUpdatePanel";

const url = "http://127.0.0.1:9/Tovik-0.6.0.bin";
const op = (outcome: OperationUnderWay["outcome"], progress: unknown = null): OperationUnderWay => ({
  id: 1,
  kind: "update-download",
  subject: url,
  progress,
  outcome,
});
let ops: OperationUnderWay[] = [];

const { bridge } = withFakeBridge((b) =>
  b
    .answer("plugin:app|version", "0.5.5")
    .answer("get_app_build_config", {
      env: "uat",
      apiBaseUrl: "https://api",
      websiteUrl: "https://web",
      updateBaseUrl: "http://127.0.0.1:9/up/",
      versionChannel: "beta",
      logDir: "/logs",
    })
    .answer("operations_under_way", () => ops)
    .answer("quit_and_install_update", null),
);

beforeEach(() => {
  operationCheckMs.value = 10;
  (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__ = "crashed";
});
afterEach(() => delete (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__);

describe("the Updates panel loaded again", () => {
  it("shows the download under way with its progress, then the downloaded installer to install", async () => {
    ops = [op(null, { transferred: 512, total: 1024, percent: 50, bytesPerSecond: 100 })];
    render(<AppUpdatePanel />);
    await waitFor(() => expect(byId("update-progress")).toBeTruthy());
    expect(byId("update-progress").querySelector("progress")?.value).toBe(50);
    expect(byId("update-status").textContent).toBe("An update of Tovik is available.");
    await act(async () => {
      ops = [op({ ok: { filePath: "/cache/Tovik-0.6.0.bin" } })];
      await new Promise((r) => setTimeout(r, 0));
    });
    await waitFor(() => expect(byId("update-install")).toBeTruthy());
    fireEvent.click(byId("update-install"));
    await waitFor(() =>
      expect(bridge.callsOf("quit_and_install_update")).toEqual([{ path: "/cache/Tovik-0.6.0.bin" }]),
    );
  });

  it("says a download that failed while no page was there, and offers it again", async () => {
    ops = [op({ error: "download update: HTTP 404 Not Found" })];
    render(<AppUpdatePanel />);
    await waitFor(() => expect(byId("update-download")).toBeTruthy());
    expect(document.body.textContent).toContain("Could not download the update");
  });
});
