// @vitest-environment jsdom
// The MCP servers section and the skill actions against a fake bridge: what they ask of the native side, what they
// show after, and native failures in plain words.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { McpServersSection } from "./McpServersSection";
import { SkillActions } from "./SkillActions";
import { withFakeBridge } from "../test/bridgeFixture";

const { bridge } = withFakeBridge();

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });

describe("the MCP servers section", () => {
  it.each([
    ["Server address", "composio-url"],
    ["API key", "composio-key"],
    ["API host (optional)", "vision-host"],
  ])("names its field %s in the label column", (label, id) => {
    render(<McpServersSection />);
    expect(screen.getAllByLabelText(label).map((e) => e.id)).toContain(id);
  });

  it("saves the Composio entry and does not show the key again", async () => {
    bridge.answer("set_composio_mcp_config", null);
    render(<McpServersSection />);
    type("composio-url", " https://mcp.example/x ");
    type("composio-key", "ck-1");
    fireEvent.click(byId("composio-save"));
    await waitFor(() => expect(byId("composio-note").textContent).toBe("Saved for https://mcp.example/x."));
    expect(bridge.callsOf("set_composio_mcp_config")).toEqual([{ mcpUrl: " https://mcp.example/x ", apiKey: "ck-1" }]);
    expect(byId("composio-key").value).toBe("");
    expect(byId("composio-key").type).toBe("password");
  });

  it("words a refused address plainly", async () => {
    bridge.fail("set_composio_mcp_config", "mcp_url must be an https URL");
    render(<McpServersSection />);
    type("composio-url", "http://mcp.example/");
    type("composio-key", "k");
    fireEvent.click(byId("composio-save"));
    await waitFor(() =>
      expect(byId("composio-error").textContent).toContain(
        "Could not save the Composio server because the address does not start with https://: type an https:// address.",
      ),
    );
    expect(byId("composio-key").value).toBe("k");
  });

  it("writes the vision entry with the default host when none is typed, and no core folder", async () => {
    bridge.answer("ensure_mcp_config", null);
    render(<McpServersSection />);
    expect(byId("vision-save").disabled).toBe(true);
    type("vision-key", "lk");
    fireEvent.click(byId("vision-save"));
    await waitFor(() => expect(byId("vision-note").textContent).toBe("Saved."));
    type("vision-key", "lk2");
    type("vision-host", " https://gw.example ");
    fireEvent.click(byId("vision-save"));
    await waitFor(() => expect(bridge.callsOf("ensure_mcp_config")).toHaveLength(2));
    expect(bridge.callsOf("ensure_mcp_config")).toEqual([
      { lumeralApiKey: "lk", lumeralApiHost: null, vantorCoreDir: "" },
      { lumeralApiKey: "lk2", lumeralApiHost: "https://gw.example", vantorCoreDir: "" },
    ]);
  });
});

describe("the skill actions", () => {
  it("install the skill from the typed folder", async () => {
    bridge.answer("install_connector_skill", {
      connectorType: "norqstore",
      skillDir: "/h/skills/shop",
      installer: "/h/skills/shop/install.ps1",
    });
    render(<SkillActions connectorType="norqstore" />);
    type("skill-norqstore-folder", "shop");
    fireEvent.click(byId("skill-norqstore-install"));
    await waitFor(() => expect(byId("skill-norqstore-note").textContent).toBe("Installed from /h/skills/shop."));
    expect(bridge.callsOf("install_connector_skill")).toEqual([
      { payload: { connectorType: "norqstore", skillInstallPath: "shop" } },
    ]);
  });

  it("word a missing PowerShell plainly", async () => {
    bridge.fail("install_connector_skill", "run /h/skills/norquil/install.ps1: PowerShell (pwsh) is not installed");
    render(<SkillActions connectorType="norquil" />);
    fireEvent.click(byId("skill-norquil-install"));
    await waitFor(() =>
      expect(byId("skill-norquil-error").textContent).toContain(
        "Could not install the skill because its installer is a PowerShell script and PowerShell (pwsh) is not installed",
      ),
    );
  });

  it("save NAME=value lines as settings, and refuse other lines before asking", async () => {
    bridge.answer("sync_connector_skill_env", {
      connectorType: "norquil",
      skillDir: "/h/skills/norquil",
      envFile: "/h/skills/norquil/.env",
      writtenKeys: ["NORQ_CLIENT_ID", "NORQ_CONFIG_DIR"],
    });
    render(<SkillActions connectorType="norquil" />);
    fireEvent.click(byId("skill-norquil-settings"));
    type("skill-norquil-settings-text", "NORQ_CLIENT_ID\n");
    fireEvent.click(byId("skill-norquil-settings-save"));
    expect(byId("skill-norquil-error").textContent).toContain('Line 1 has no "="');
    expect(bridge.callsOf("sync_connector_skill_env")).toEqual([]);

    type("skill-norquil-settings-text", "# mine\nNORQ_CLIENT_ID = id-1\n");
    fireEvent.click(byId("skill-norquil-settings-save"));
    await waitFor(() =>
      expect(byId("skill-norquil-note").textContent).toBe(
        "Saved NORQ_CLIENT_ID, NORQ_CONFIG_DIR to /h/skills/norquil/.env; its other lines are as they were.",
      ),
    );
    expect(bridge.callsOf("sync_connector_skill_env")).toEqual([
      {
        payload: {
          connectorType: "norquil",
          skillInstallPath: "norquil",
          envHints: { NORQ_CLIENT_ID: " id-1" },
        },
      },
    ]);
    expect(byId("skill-norquil-settings-text")).toBeNull();
  });

  it("clear the settings and say what went", async () => {
    bridge.answer("clear_connector_skill_env", {
      connectorType: "norquil",
      skillDir: "/h/skills/norquil",
      envFile: "/h/skills/norquil/.env",
      removedKeys: ["NORQ_CLIENT_ID"],
      envFileRemoved: true,
    });
    render(<SkillActions connectorType="norquil" />);
    fireEvent.click(byId("skill-norquil-clear"));
    await waitFor(() =>
      expect(byId("skill-norquil-note").textContent).toBe("Cleared NORQ_CLIENT_ID (the settings file was removed)."),
    );
  });
});
