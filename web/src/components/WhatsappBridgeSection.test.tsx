// @vitest-environment jsdom
// The WhatsApp CRM bridge's switch against a fake bridge: the facts it shows, the switch disabled while a call
// runs, and each failure of the switch in plain words.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BridgeInfo } from "../bridge";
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

const { bridge } = withFakeBridge((b) => b.answer("sales_agent_bridge_get", bridgeInfo()));

const byId = (id: string) => document.getElementById(id);
const theSwitch = () => byId("sales-agent-bridge-switch") as HTMLInputElement;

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

  it.each([
    [
      "persist bridge config: write /d/bridge-config.json",
      "The bridge setting could not be saved, so nothing was changed (write /d/bridge-config.json).",
      bridgeInfo(),
    ],
    [
      "update vantor config.yaml: parse YAML at /h/config.yaml",
      "The bridge setting was saved, but the agent's configuration file (config.yaml) could not be updated, so " +
        "nothing was restarted. Fix or remove that file and switch again (parse YAML at /h/config.yaml).",
      on,
    ],
    [
      "bridge state saved but gateway restart had an issue: locate vantor-core: not found",
      "The bridge was switched and the sales agent restarted, but the agent's gateway did not start again " +
        "(locate vantor-core: not found).",
      on,
    ],
    ["something else", "The bridge could not be switched: something else", bridgeInfo()],
  ])("tells %s in plain words and shows what was saved", async (text, words, after) => {
    bridge.fail("sales_agent_bridge_set_enabled", text);
    await renderSection();
    bridge.answer("sales_agent_bridge_get", after);
    fireEvent.click(theSwitch());
    await waitFor(() => expect(byId("sales-agent-bridge-error")?.textContent).toBe(words + "×"));
    await waitFor(() => expect(theSwitch().disabled).toBe(false));
    expect(theSwitch().checked).toBe(after.enabled);
  });

  it("says when the state cannot be read, and offers no switch", async () => {
    bridge.fail("sales_agent_bridge_get", "Command sales_agent_bridge_get not found");
    render(<WhatsappBridgeSection />);
    await waitFor(() =>
      expect(byId("sales-agent-bridge-error")?.textContent).toContain(
        "Could not read the bridge's state: Command sales_agent_bridge_get not found",
      ),
    );
    expect(theSwitch().disabled).toBe(true);
  });
});
