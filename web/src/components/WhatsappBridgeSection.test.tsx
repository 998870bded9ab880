// @vitest-environment jsdom
// The WhatsApp CRM bridge's switch against a fake bridge: the facts it shows, the switch disabled while a call
// runs, and each of the switch's steps told as it ended.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BridgeInfo, GatewayStatus, SalesAgentInfo, SalesAgentStatus } from "../bridge";
import { withFakeBridge } from "../test/bridgeFixture";
import { WhatsappBridgeSection } from "./WhatsappBridgeSection";

function bridgeInfo(extra: Partial<BridgeInfo> = {}): BridgeInfo {
  return {
    enabled: false,
    gatewayUrl: "http://127.0.0.1:18790",
    whatsappManaged: false,
    secretGenerated: false,
    localServerPort: 18790,
    ...extra,
  };
}
const on = bridgeInfo({ enabled: true, whatsappManaged: true, secretGenerated: true });

function salesAgent(status: SalesAgentStatus): SalesAgentInfo {
  return {
    status,
    port: null,
    url: null,
    error: null,
    frontendBuilt: false,
    frontendVersion: null,
    dbPath: "/d/sales.db",
    runningVersion: null,
    installedVersion: null,
  };
}
const gatewayRunning: GatewayStatus = { kind: "running", port: 8642 };
const salesRunning = salesAgent({ kind: "running", port: 39100 });
const salesMissing = salesAgent({
  kind: "crashed",
  message: "locate sales-agent: sales-agent directory not found at /opt/sa",
});
// The sales agent's step when its folder is missing.
const SALES_MISSING_STEP =
  "failed: The sales agent could not start because its folder /opt/sa does not exist: install the sales agent " +
  "there, or start Tovik again with VANTOR_TOVIK_SALES_AGENT_DIR set to its folder.Details";

const { bridge, emit } = withFakeBridge((b) =>
  b
    .answer("sales_agent_bridge_get", bridgeInfo())
    .answer("gateway_status_cmd", gatewayRunning)
    .answer("sales_agent_get_info", salesRunning),
);

const byId = (id: string) => document.getElementById(id);
const theSwitch = () => byId("sales-agent-bridge-switch") as HTMLInputElement;
// Each step as "outcome: text".
const steps = () =>
  ["setting", "gateway", "sales-agent"].map((step) => {
    const dd = byId(`sales-agent-bridge-step-${step}`);
    return dd ? `${dd.parentElement!.dataset.outcome}: ${dd.textContent}` : null;
  });

async function renderSection() {
  render(<WhatsappBridgeSection />);
  await waitFor(() => expect(theSwitch().disabled).toBe(false));
}

describe("the WhatsApp CRM bridge", () => {
  it("shows the state, and is disabled while the switch runs", async () => {
    bridge.hold("sales_agent_bridge_set_enabled");
    await renderSection();
    expect(theSwitch().checked).toBe(false);
    expect(byId("sales-agent-bridge-url")!.textContent).toBe("http://127.0.0.1:18790");
    expect(byId("sales-agent-bridge-managed")!.textContent).toBe("WhatsApp does not go through the sales agent");
    expect(byId("sales-agent-bridge-secret")!.textContent).toBe("not generated yet");

    fireEvent.click(theSwitch());
    await waitFor(() => expect(bridge.callsOf("sales_agent_bridge_set_enabled")).toEqual([{ enabled: true }]));
    expect(theSwitch().disabled).toBe(true);
    expect(byId("sales-agent-bridge-busy")).not.toBeNull();

    await act(() => bridge.take("sales_agent_bridge_set_enabled").resolve(on));
    expect(theSwitch().disabled).toBe(false);
    expect(theSwitch().checked).toBe(true);
    expect(byId("sales-agent-bridge-busy")).toBeNull();
    expect(byId("sales-agent-bridge-managed")!.textContent).toBe("WhatsApp goes through the sales agent");
    expect(byId("sales-agent-bridge-secret")!.textContent).toBe("generated");

    fireEvent.click(theSwitch());
    await waitFor(() => expect(bridge.callsOf("sales_agent_bridge_set_enabled")).toHaveLength(2));
    expect(bridge.callsOf("sales_agent_bridge_set_enabled")[1]).toEqual({ enabled: false });
    await act(() => bridge.take("sales_agent_bridge_set_enabled").resolve(bridgeInfo({ secretGenerated: true })));
    expect(theSwitch().checked).toBe(false);
    expect(byId("sales-agent-bridge-secret")!.textContent).toBe("generated");
  });

  it("tells each step as it ended once the switch is done", async () => {
    bridge.answer("sales_agent_bridge_set_enabled", on);
    await renderSection();
    fireEvent.click(theSwitch());
    await waitFor(() =>
      expect(steps()).toEqual([
        "done: Saved: the bridge is on.",
        "done: Running on port 8642",
        "done: Running on port 39100",
      ]),
    );
    expect(byId("sales-agent-bridge-steps")!.querySelectorAll("[role=alert]")).toHaveLength(0);
  });

  const EXITED = "gateway process exited during startup (exit code: 1); last probe: connect failed: refused";
  const EXITED_STEP =
    "failed: The gateway stopped while starting (exit code 1): gateway.log in the log folder says why; put that " +
    "right, then start the gateway again.Details";

  it("follows a restarted child that is still starting until it settles, and no further", async () => {
    bridge.answer("sales_agent_bridge_set_enabled", on).answer("gateway_status_cmd", { kind: "starting" });
    await renderSection();
    fireEvent.click(theSwitch());
    await waitFor(() => expect(steps()[1]).toBe("pending: Starting…"));
    emit("gateway:status", { kind: "error", message: EXITED });
    expect(steps()[1]).toBe(EXITED_STEP);
    emit("gateway:status", gatewayRunning);
    emit("sales-agent:status", salesAgent({ kind: "stopped" }));
    expect(steps().slice(1)).toEqual([EXITED_STEP, "done: Running on port 39100"]);
  });

  it.each([
    [
      "the setting not saved",
      "persist bridge config: write /d/bridge-config.json",
      bridgeInfo(),
      [
        "failed: Could not save the setting, so nothing was changed.Details",
        "not-run: Not restarted.",
        "not-run: Not restarted.",
      ],
    ],
    [
      "the agent's configuration not updated",
      "update vantor config.yaml: parse YAML at /h/config.yaml",
      on,
      [
        "failed: Saved, but the agent's configuration file config.yaml could not be updated, so fix or remove that " +
          "file and switch again.Details",
        "not-run: Not restarted.",
        "not-run: Not restarted.",
      ],
    ],
    [
      "a gateway that did not start and a sales agent that could not",
      "bridge state saved but gateway restart had an issue: locate vantor-core: vantor-core directory not found at /c",
      on,
      [
        "done: Saved: the bridge is on.",
        "failed: The gateway could not start because the agent core folder /c does not exist: put the agent core " +
          "there and start the gateway again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's " +
          "folder.Details",
        SALES_MISSING_STEP,
      ],
    ],
    [
      "a failure before the first step",
      "something else",
      bridgeInfo(),
      ["failed: The bridge could not be switched.Details", "not-run: Not restarted.", "not-run: Not restarted."],
    ],
  ])("tells each step when %s, and shows what was saved", async (_, text, after, told) => {
    bridge.fail("sales_agent_bridge_set_enabled", text).answer("sales_agent_get_info", salesMissing);
    await renderSection();
    bridge.answer("sales_agent_bridge_get", after);
    fireEvent.click(theSwitch());
    await waitFor(() => expect(steps()).toEqual(told));
    await waitFor(() => expect(theSwitch().disabled).toBe(false));
    expect(theSwitch().checked).toBe(after.enabled);
    expect(byId("sales-agent-bridge-steps")!.querySelector("[role=alert]")!.textContent).toBe(
      told.find((t) => t.startsWith("failed: "))!.slice("failed: ".length),
    );
  });

  it("says when the state cannot be read, and offers no switch", async () => {
    bridge.fail("sales_agent_bridge_get", "Command sales_agent_bridge_get not found");
    render(<WhatsappBridgeSection />);
    await waitFor(() =>
      expect(byId("sales-agent-bridge-error")?.textContent).toContain("Could not read the bridge's state.Details"),
    );
    expect(theSwitch().disabled).toBe(true);
  });
});
