// @vitest-environment jsdom
// The gateway's Start and Stop against a fake bridge: each is enabled only in the states where it does something.
import { fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { GatewayStatus } from "../bridge";
import { byId, errorLine, withFakeBridge } from "../test/bridgeFixture";
import { GatewayPanel } from "./GatewayPanel";

const { bridge, emit } = withFakeBridge((b) =>
  b.answer("gateway_status_cmd", { kind: "idle" }).answer("gateway_api_key", "key-0123456789"),
);

const button = (id: string) => byId(id) as HTMLButtonElement;

async function renderPanel() {
  render(<GatewayPanel />);
  await waitFor(() => expect(byId("gateway-status").dataset.kind).toBe("idle"));
}

describe("the gateway's buttons", () => {
  it.each<[string, GatewayStatus, boolean, boolean]>([
    ["at rest", { kind: "idle" }, true, false],
    ["starting", { kind: "starting" }, false, true],
    ["running", { kind: "running", port: 8642 }, false, true],
    ["after a failure", { kind: "error", message: "gateway process exited during startup" }, true, false],
    ["while another program holds the port", { kind: "conflict", pid: 42, name: "python3", port: 8642 }, true, false],
  ])("%s: start %s, stop %s", async (_, status, canStart, canStop) => {
    await renderPanel();
    emit("gateway:status", status);
    expect(byId("gateway-status").dataset.kind).toBe(status.kind);
    expect(button("gateway-start").disabled).toBe(!canStart);
    expect(button("gateway-stop").disabled).toBe(!canStop);
  });

  it("offers a start when its status could not be read, and shows the status the start answers", async () => {
    bridge.fail("gateway_status_cmd", "gateway state lock poisoned").answer("gateway_start", { kind: "starting" });
    render(<GatewayPanel />);
    await waitFor(() => expect(errorLine("gateway-error")).toBeTruthy());
    expect(button("gateway-start").disabled).toBe(false);
    fireEvent.click(button("gateway-start"));
    await waitFor(() => expect(byId("gateway-status").dataset.kind).toBe("starting"));
  });

  it("offers no stop after a start that failed", async () => {
    bridge.fail("gateway_start", "locate vantor-core: vantor-core directory not found at /opt/none");
    await renderPanel();
    fireEvent.click(button("gateway-start"));
    await waitFor(() => expect(errorLine("gateway-error")).toContain("The gateway could not start"));
    emit("gateway:status", {
      kind: "error",
      message: "locate vantor-core: vantor-core directory not found at /opt/none",
    });
    expect(button("gateway-start").disabled).toBe(false);
    expect(button("gateway-stop").disabled).toBe(true);
  });
});
