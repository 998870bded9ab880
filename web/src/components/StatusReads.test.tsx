// @vitest-environment jsdom
// A status whose first reading failed, against a fake bridge, for each panel that shows one (the agent's, the
// gateway's, the sales agent's and the WhatsApp CRM bridge's; who is signed in, the tray's language and the installed
// agents): the failure line says so, the control that depends on the status stays usable or "Check again" is offered
// beside it, and a reading asked again or a later event replaces the failure.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { describe, expect, it } from "vitest";
import type { SalesAgentInfo, SalesAgentStatus } from "../bridge";
import { useAgentStatus } from "../nativeState";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { AccountPanel } from "./AccountPanel";
import { AgentPanel } from "./AgentPanel";
import { AgentsView } from "./AgentsView";
import { GatewayPanel } from "./GatewayPanel";
import { SalesAgentPanel } from "./SalesAgentPanel";
import { TrayLanguageSetting } from "./TrayLanguageSetting";
import { WhatsappBridgeSection } from "./WhatsappBridgeSection";

function salesAgent(status: SalesAgentStatus): SalesAgentInfo {
  return {
    status,
    port: null,
    url: null,
    error: null,
    frontendBuilt: true,
    frontendVersion: null,
    dbPath: "/d/sales.db",
    runningVersion: null,
    installedVersion: null,
  };
}
const bridgeOff = {
  enabled: false,
  gatewayUrl: "http://127.0.0.1:18790",
  whatsappManaged: false,
  secretGenerated: false,
  localServerPort: 18790,
};

const { bridge, emit } = withFakeBridge((b) =>
  b
    .answer("gateway_api_key", "key-0123456789")
    .answer("gateway_status_cmd", { kind: "idle" })
    .answer("sales_agent_get_info", salesAgent({ kind: "idle" }))
    .answer("sales_agent_bridge_get", bridgeOff),
);

function Agent() {
  return <AgentPanel acp={useAgentStatus()} />;
}

const control = (id: string) => byId(id) as HTMLButtonElement | HTMLInputElement;

interface Case {
  panel: ReactElement;
  query: string;
  line: string; // the failure line's id
  check: string; // the id of "Check again"
  // The controls that depend on the status and whether each is usable while the status is unknown, and once read.
  unknown: Record<string, boolean>;
  read: Record<string, boolean>;
  answer: unknown;
  // An event that tells the status (none for the bridge, which has none).
  event: [string, unknown] | null;
}

const CASES: Array<[string, Case]> = [
  [
    "the agent",
    {
      panel: <Agent />,
      query: "acp_status",
      line: "acp-error",
      check: "acp-check-again",
      unknown: { "acp-start": true, "acp-stop": false },
      read: { "acp-start": true, "acp-stop": false },
      answer: { kind: "idle" },
      event: ["acp:status", { kind: "ready", agentName: "a", agentVersion: "1" }],
    },
  ],
  [
    "the gateway",
    {
      panel: <GatewayPanel />,
      query: "gateway_status_cmd",
      line: "gateway-error",
      check: "gateway-check-again",
      unknown: { "gateway-start": true, "gateway-stop": false },
      read: { "gateway-start": false, "gateway-stop": true },
      answer: { kind: "running", port: 8642 },
      event: ["gateway:status", { kind: "running", port: 8642 }],
    },
  ],
  [
    "the sales agent",
    {
      panel: <SalesAgentPanel />,
      query: "sales_agent_get_info",
      line: "sales-agent-error",
      check: "sales-agent-check-again",
      unknown: { "sales-agent-start": true, "sales-agent-restart": false },
      read: { "sales-agent-start": false, "sales-agent-restart": true },
      answer: salesAgent({ kind: "running", port: 39100 }),
      event: ["sales-agent:status", salesAgent({ kind: "running", port: 39100 })],
    },
  ],
  [
    "the WhatsApp CRM bridge",
    {
      panel: <WhatsappBridgeSection />,
      query: "sales_agent_bridge_get",
      line: "sales-agent-bridge-error",
      check: "sales-agent-bridge-check-again",
      unknown: { "sales-agent-bridge-switch": false },
      read: { "sales-agent-bridge-switch": true },
      answer: bridgeOff,
      event: null,
    },
  ],
];

const usable = (ids: Record<string, boolean>) =>
  Object.fromEntries(Object.keys(ids).map((id) => [id, !control(id).disabled]));

async function failedFirstReading(c: Case) {
  bridge.fail(c.query, "state lock poisoned");
  render(c.panel);
  await waitFor(() => expect(byId(c.line)?.textContent).toContain("Could not read"));
  expect(byId(c.check)).not.toBeNull();
  expect(usable(c.unknown)).toEqual(c.unknown);
}

describe("a status whose first reading failed", () => {
  it.each(CASES)("%s: Check again asks anew, is offered again while it fails, and goes once read", async (_, c) => {
    await failedFirstReading(c);
    // Still failing: the line and the offer stay.
    fireEvent.click(byId(c.check));
    await waitFor(() => expect(bridge.callsOf(c.query)).toHaveLength(2));
    await waitFor(() => expect((byId(c.check) as HTMLButtonElement).disabled).toBe(false));
    expect(byId(c.line)?.textContent).toContain("Could not read");

    bridge.answer(c.query, c.answer);
    fireEvent.click(byId(c.check));
    await waitFor(() => expect(byId(c.line)).toBeNull());
    expect(byId(c.check)).toBeNull();
    expect(usable(c.read)).toEqual(c.read);
  });

  it.each(CASES.filter(([, c]) => c.event !== null))("%s: a later event replaces the failure", async (_, c) => {
    await failedFirstReading(c);
    const [event, payload] = c.event!;
    emit(event, payload);
    expect(byId(c.line)).toBeNull();
    expect(byId(c.check)).toBeNull();
    await act(async () => {});
    expect(bridge.callsOf(c.query)).toHaveLength(1);
  });

  it("the agent: Start, offered while the status is unknown, shows the status its answer brings", async () => {
    await failedFirstReading(CASES[0][1]);
    bridge.answer("acp_start", { kind: "ready", agentName: "a", agentVersion: "1" });
    fireEvent.click(byId("acp-start"));
    await waitFor(() => expect(byId("acp-status").dataset.kind).toBe("ready"));
    expect(byId("acp-error")).toBeNull();
  });
});

// The statuses whose controls do not wait for them: "Check again" is offered beside them all the same, and goes once
// the reading answers.
describe("a value whose first reading failed", () => {
  it.each<[string, ReactElement, string, string, unknown, () => boolean]>([
    [
      "who is signed in",
      <AccountPanel key="account" />,
      "auth_get_user",
      "auth-check-again",
      { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false },
      () => byId("auth-user")?.dataset.userId === "7",
    ],
    [
      "the tray's language",
      <TrayLanguageSetting key="language" />,
      "current_tray_language",
      "tray-language-check-again",
      "fr",
      () => (byId("tray-language") as HTMLSelectElement).value === "fr",
    ],
    [
      "the installed agents",
      <AgentsView key="agents" />,
      "component_list_installed",
      "agents-check-again",
      [],
      () => byId("agents-empty") !== null,
    ],
  ])("%s: Check again reads it anew", async (_, panel, query, check, answer, shown) => {
    bridge.fail(query, "state lock poisoned");
    render(panel);
    await waitFor(() => expect(byId(check)).not.toBeNull());
    bridge.answer(query, answer);
    fireEvent.click(byId(check));
    await waitFor(() => expect(shown()).toBe(true));
    expect(byId(check)).toBeNull();
  });
});
