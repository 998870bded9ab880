// @vitest-environment jsdom
// The Sales agent panel against a fake bridge: the status it shows from the info and the event, what each button
// asks of the native side, and an import folder's check in plain words.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { SalesAgentInfo, SalesAgentStatus } from "../bridge";
import { withFakeBridge } from "../test/bridgeFixture";
import { SalesAgentPanel } from "./SalesAgentPanel";

function info(status: SalesAgentStatus, extra: Partial<SalesAgentInfo> = {}): SalesAgentInfo {
  const running = status.kind === "running";
  return {
    status,
    port: running ? status.port : null,
    url: running ? `http://127.0.0.1:${status.port}/` : null,
    error: status.kind === "crashed" ? status.message : null,
    frontendBuilt: true,
    frontendVersion: "1500",
    dbPath: "/data/sales-agent.sqlite3",
    runningVersion: null,
    installedVersion: "1.4.2",
    ...extra,
  };
}

const { bridge } = withFakeBridge((b) =>
  b
    .answer("sales_agent_get_info", info({ kind: "idle" }))
    .answer("sales_agent_start", info({ kind: "starting" }, { runningVersion: "1.4.2" }))
    .answer("sales_agent_restart", info({ kind: "starting" }, { runningVersion: "1.4.2" }))
    .answer("sales_agent_open_data_dir", null)
    .answer("plugin:opener|open_url", null)
    .answer("sales_agent_bridge_get", {
      enabled: false,
      gatewayUrl: "http://127.0.0.1:18790",
      whatsappManaged: false,
      secretGenerated: false,
      localServerPort: 18790,
    }),
);

const byId = (id: string) => document.getElementById(id) as HTMLButtonElement;

async function renderPanel() {
  render(<SalesAgentPanel />);
  await waitFor(() => expect(byId("sales-agent-status").textContent).toBe("Not running"));
  await waitFor(() => expect(bridge.subscribed("sales-agent:status")).toBe(true));
}

describe("the Sales agent panel", () => {
  it("starts, follows the event to running, opens the page and restarts", async () => {
    await renderPanel();
    expect(byId("sales-agent-restart").disabled).toBe(true);
    expect(byId("sales-agent-open-page")).toBeNull();

    fireEvent.click(byId("sales-agent-start"));
    await waitFor(() => expect(byId("sales-agent-status").textContent).toBe("Starting…"));
    expect(byId("sales-agent-running-version").textContent).toBe("1.4.2");
    expect(byId("sales-agent-start").disabled).toBe(true);

    act(() => bridge.emit("sales-agent:status", info({ kind: "running", port: 39100 })));
    expect(byId("sales-agent-status").textContent).toBe("Running on port 39100");
    fireEvent.click(byId("sales-agent-open-page"));
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "http://127.0.0.1:39100/" }]));

    fireEvent.click(byId("sales-agent-restart"));
    await waitFor(() => expect(bridge.callsOf("sales_agent_restart")).toHaveLength(1));
    await waitFor(() => expect(byId("sales-agent-status").textContent).toBe("Starting…"));
  });

  const worded: Array<[SalesAgentStatus, string]> = [
    [{ kind: "crashed", message: "locate sales-agent: no venv" }, "Failed.Details"],
    [
      { kind: "crashed", message: "locate sales-agent: sales-agent directory not found at /opt/sa" },
      "The sales agent could not start because its folder /opt/sa does not exist: install the sales agent there, " +
        "or start Tovik again with VANTOR_TOVIK_SALES_AGENT_DIR set to its folder.Details",
    ],
    // The user's own stop is no failure: it reads as any other rest.
    [{ kind: "stopped" }, "Not running"],
    [
      { kind: "update_required", installed: "1.0.0", minSupported: "1.2.0", latestVersion: null },
      "Sales Agent v1.0.0 is below minimum supported v1.2.0. Update required.",
    ],
  ];
  it.each(worded)("shows %j in words", async (status, words) => {
    await renderPanel();
    const error = status.kind === "update_required" ? { error: words } : {};
    act(() => bridge.emit("sales-agent:status", info(status, error)));
    expect(byId("sales-agent-status").textContent).toBe(words);
    expect(byId("sales-agent-start").disabled).toBe(false);
  });

  // Restart is offered only while something runs: a start that failed leaves nothing to restart, and Start is the
  // button then.
  const offered: Array<[SalesAgentStatus, boolean, boolean]> = [
    [{ kind: "idle" }, true, false],
    [{ kind: "stopped" }, true, false],
    [{ kind: "starting" }, false, true],
    [{ kind: "running", port: 39100 }, false, true],
    [{ kind: "crashed", message: "sales-agent exited (code=Some(1))" }, true, false],
    [{ kind: "update_required", installed: "1.0.0", minSupported: "1.2.0", latestVersion: null }, true, false],
  ];
  it.each(offered)("while %j offers Start %s and Restart %s", async (status, start, restart) => {
    await renderPanel();
    act(() => bridge.emit("sales-agent:status", info(status)));
    expect(byId("sales-agent-start").disabled).toBe(!start);
    expect(byId("sales-agent-restart").disabled).toBe(!restart);
  });

  it("offers no Restart after a start that failed, and Start again", async () => {
    const failed = info({ kind: "crashed", message: "locate sales-agent: sales-agent directory not found at /opt/sa" });
    bridge.answer("sales_agent_start", failed);
    await renderPanel();
    fireEvent.click(byId("sales-agent-start"));
    await waitFor(() => expect(byId("sales-agent-status").dataset.kind).toBe("crashed"));
    expect(byId("sales-agent-restart").disabled).toBe(true);
    expect(byId("sales-agent-start").disabled).toBe(false);
  });

  it.each([
    [true, "Ready"],
    [false, "Missing from the sales agent's folder"],
  ])("says whether its web page is there (built: %s)", async (frontendBuilt, words) => {
    await renderPanel();
    act(() => bridge.emit("sales-agent:status", info({ kind: "idle" }, { frontendBuilt })));
    expect(byId("sales-agent-frontend").textContent).toBe(words);
  });

  it("shows a failed start and opens the data folder", async () => {
    bridge.fail("sales_agent_start", "spawn sales-agent: no such file");
    await renderPanel();
    fireEvent.click(byId("sales-agent-start"));
    await waitFor(() =>
      expect(byId("sales-agent-error").textContent).toContain("Could not start the sales agent.Details"),
    );
    fireEvent.click(byId("sales-agent-open-data"));
    await waitFor(() => expect(bridge.callsOf("sales_agent_open_data_dir")).toHaveLength(1));
  });

  it("checks an import folder chosen in the folder dialog", async () => {
    bridge.answer("plugin:dialog|open", "/home/u/import").answer("read_sales_agent_import_folder", [
      { relativePath: "products.xlsx", base64: "eA==", size: 1 },
      { relativePath: "images/shelf.png", base64: "", size: 2048 },
    ]);
    await renderPanel();
    fireEvent.click(byId("sales-agent-check-import"));
    await waitFor(() => expect(document.getElementById("sales-agent-import-result")).not.toBeNull());
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([
      { options: { title: "Choose an import folder", multiple: false, directory: true } },
    ]);
    expect(bridge.callsOf("read_sales_agent_import_folder")).toEqual([{ path: "/home/u/import" }]);
    expect(screen.getByText("/home/u/import: 2 files, 3 KB")).toBeTruthy();
    expect(screen.getByText("images/shelf.png")).toBeTruthy();
  });

  it.each([
    ["missing_products_workbook", "The folder has no products workbook (an .xlsx file)."],
    ["import_folder_file_too_large:/x/big.png", "A file is larger than 10 MB: /x/big.png"],
    ["import_folder_file_limit_exceeded", "The folder holds more than 200 files that can be imported."],
    ["import_folder_total_size_exceeded", "The files together are larger than 80 MB."],
    ["import_folder_not_found", "That folder cannot be found."],
    ["read import folder /x: Permission denied", "read import folder /x: Permission denied"],
  ])("tells %s in plain words", async (code, words) => {
    bridge.answer("plugin:dialog|open", "/x").fail("read_sales_agent_import_folder", code);
    await renderPanel();
    fireEvent.click(byId("sales-agent-check-import"));
    await waitFor(() => expect(byId("sales-agent-import-error").textContent).toBe(words));
  });

  it("does nothing when the folder dialog is cancelled", async () => {
    bridge.answer("plugin:dialog|open", null);
    await renderPanel();
    fireEvent.click(byId("sales-agent-check-import"));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(1));
    expect(bridge.callsOf("read_sales_agent_import_folder")).toHaveLength(0);
    expect(document.getElementById("sales-agent-import-result")).toBeNull();
  });
});
