// @vitest-environment jsdom
// The main window makes the chat at start and every other screen on its first visit: what those screens show is
// still read and followed from the start, what a screen holds outlives a visit elsewhere, and a callback link that
// comes before the settings were first shown is not lost. A screen made on its first visit is shown once it is
// whole: its code loaded and its first reads answered (those that the answers bring too), the screen before shown
// meanwhile, so that nothing in it moves once shown.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConnectorCredentialLocalState } from "./bridge";
import type { Pending } from "./test/fakeBridge";
import { MainPage } from "./MainPage";
import { forgetFormattingCode } from "./markdown/Formatted";
import { Root } from "./Root";
import { byId, errorLine, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

const local = (type: string, exists: boolean, accountName: string | null = null): ConnectorCredentialLocalState =>
  ({ connectorType: type, exists, accountName }) as ConnectorCredentialLocalState;
const states: Record<string, ConnectorCredentialLocalState> = {};
const salesInfo = (kind: string) => ({
  status: { kind },
  port: null,
  url: null,
  error: null,
  frontendBuilt: true,
  frontendVersion: null,
  dbPath: "/d/sales.db",
  runningVersion: null,
  installedVersion: null,
});

const { bridge, emit, log } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("sales_agent_get_info", salesInfo("stopped"))
    .answer("sales_agent_bridge_get", {
      enabled: false,
      gatewayUrl: "",
      whatsappManaged: false,
      secretGenerated: false,
      localServerPort: 0,
    })
    .answer("component_list_installed", [])
    .answer("plugin:app|version", "1.2.3")
    .answer("get_connector_credentials_local_state", (a: Record<string, unknown>) => states[a.connectorType as string])
    .answer("plugin:store|get", [null, false]),
);

afterEach(() => vi.useRealTimers());

const SCREENS = ["images", "agents", "sales-agent", "settings"];
// Whether a screen's box holds more than its hidden heading.
const made = (id: string) =>
  Array.from(byId("screen-box-" + id).children).some((c) => !c.matches("h1.visually-hidden"));

async function renderMain() {
  states.norqstore = local("norqstore", false);
  states.norquil = local("norquil", false);
  render(<Root path="/index.html" />);
  await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
}

describe("the screens at start", () => {
  it("are the chat only, while what the others show is read and followed from the start", async () => {
    await renderMain();
    await waitFor(() => expect(log).toContain("E2E connector-state norquil not-set-up"));
    expect(made("chat")).toBe(true);
    for (const id of SCREENS) expect(made(id), id).toBe(false);
    for (const cmd of [
      "sales_agent_get_info",
      "sales_agent_bridge_get",
      "component_list_installed",
      "plugin:app|version",
    ])
      expect(bridge.callsOf(cmd), cmd).toHaveLength(1);
    expect(bridge.callsOf("get_connector_credentials_local_state")).toHaveLength(2);
    for (const event of ["sales-agent:status", "agent:status", "agent:update-complete", "deep-link:received"])
      expect(bridge.subscribed(event), event).toBe(true);
    expect(log).toEqual(
      expect.arrayContaining([
        "E2E sales-agent stopped",
        "E2E agents none",
        "E2E sales-agent-bridge off",
        "E2E app-version 1.2.3",
      ]),
    );

    // Events that came before a screen was first shown are what it shows then, without asking again.
    emit("sales-agent:status", { ...salesInfo("running"), port: 3000, url: "http://127.0.0.1:3000" });
    await showScreen("sales-agent");
    expect(byId("sales-agent-status").dataset.kind).toBe("running");
    expect(bridge.callsOf("sales_agent_get_info")).toHaveLength(1);
    for (const id of ["chat", "sales-agent"]) expect(made(id), id).toBe(true);
    for (const id of ["images", "agents", "settings"]) expect(made(id), id).toBe(false);
  });

  it("take a connector's callback link before the settings are shown: its card is watched and shows the account", async () => {
    bridge.answer("auth_get_user", { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false });
    await renderMain();
    await waitFor(() => expect(byId("auth-user").textContent).toContain("Ada"));
    await waitFor(() => expect(log).toContain("E2E connector-state norquil not-set-up"));
    vi.useFakeTimers();
    act(() => bridge.emit("deep-link:received", "tovik://oauth/callback?connector=norquil&userId=1&companyId=c"));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    states.norquil = local("norquil", true, "Shop C");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(log).toContain("E2E connector-state norquil set-up Shop C");
    vi.useRealTimers();
    expect(made("settings")).toBe(false);
    await showScreen("settings");
    expect(byId("connector-norquil-state").textContent).toBe("Set up as Shop C");
    expect(document.getElementById("connector-norquil-watching")).toBeNull();
  });
});

describe("the chat at start", () => {
  afterEach(() => forgetFormattingCode());

  it("loads no formatting code while no answer needs it and the agent is not ready", async () => {
    const load = vi.fn(() => import("./markdown/render"));
    forgetFormattingCode(load);
    await renderMain();
    await waitFor(() => expect(log).toContain("E2E screen chat"));
    await act(async () => {});
    expect(load).not.toHaveBeenCalled();
  });
});

describe("a screen made on its first visit", () => {
  it("is said to be shown once its controls are there, so that a key pressed for one of them finds it", async () => {
    await renderMain();
    const mark = log.length;
    fireEvent.click(byId("screen-settings"));
    await waitFor(() => expect(log.slice(mark)).toContain("E2E screen settings"));
    expect(document.getElementById("composio-url")).not.toBeNull();
  });

  it("keeps what was typed into it across visits elsewhere", async () => {
    await renderMain();
    await showScreen("settings");
    fireEvent.change(byId("composio-url"), { target: { value: "https://mcp.example/half" } });
    await showScreen("agents");
    fireEvent.change(byId("agents-manifest"), { target: { value: '{"componentId":' } });
    for (const id of ["chat", "images", "sales-agent", "settings", "agents"]) fireEvent.click(byId("screen-" + id));
    expect((byId("composio-url") as HTMLInputElement).value).toBe("https://mcp.example/half");
    expect((byId("agents-manifest") as HTMLTextAreaElement).value).toBe('{"componentId":');
    expect(bridge.callsOf("sales_agent_get_info")).toHaveLength(1);
  });
});

describe("a screen being made", () => {
  // Whether the screen is laid out unseen: still hidden (to the keyboard, the pointer and the accessibility tree), its
  // box marked for the layout.
  const preparing = (id: string) => byId("screen-box-" + id).hidden && byId("screen-box-" + id).matches(".preparing");

  it.each([
    ["answered", (p: Pending) => p.resolve("fr"), () => (byId("tray-language") as HTMLSelectElement).value === "fr"],
    [
      "failed",
      (p: Pending) => p.reject("no store"),
      () => errorLine("tray-language-error") === "The language could not be read.",
    ],
  ])(
    "is laid out unseen, the screen before shown, until its first read has %s; then shown with that answer",
    async (_, settle, showsIt) => {
      bridge.hold("current_tray_language");
      await renderMain();
      const mark = log.length;
      fireEvent.click(byId("screen-settings"));
      // Its code loaded and drawn, the language still unread.
      await waitFor(() => expect(document.getElementById("tray-language")).not.toBeNull());
      await act(async () => {});
      expect(preparing("settings")).toBe(true);
      expect(byId("screen-box-chat").hidden).toBe(false);
      expect(byId("screen-settings").getAttribute("aria-current")).toBe("true");
      expect(log.slice(mark)).not.toContain("E2E screen settings");

      await act(() => settle(bridge.take("current_tray_language")));
      await waitFor(() => expect(byId("screen-box-settings").hidden).toBe(false));
      expect(showsIt()).toBe(true);
      expect(byId("screen-box-settings").matches(".preparing")).toBe(false);
      expect(byId("screen-box-chat").hidden).toBe(true);
      expect(log.slice(mark)).toContain("E2E screen settings");
    },
  );

  it("waits for what its first answers bring: the images' list, then each image's thumbnail", async () => {
    bridge
      .answer("plugin:store|get", [[{ path: "/lib/cat.png", name: "cat.png" }], true])
      .hold("read_file_thumbnail_as_data_url");
    await renderMain();
    fireEvent.click(byId("screen-images"));
    await waitFor(() => expect(bridge.callsOf("read_file_thumbnail_as_data_url")).toHaveLength(1));
    await act(async () => {});
    expect(preparing("images")).toBe(true);
    await act(() => bridge.take("read_file_thumbnail_as_data_url").resolve("data:image/webp;base64,AAAA"));
    await waitFor(() => expect(byId("screen-box-images").hidden).toBe(false));
    expect(document.querySelector("[data-testid=library-thumbnail]")).not.toBeNull();
  });

  it("is shown without an answer that has not come within the limit, and a screen made once shows at once", async () => {
    bridge.hold("current_tray_language");
    render(<MainPage firstReadsLimitMs={0} />);
    await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
    await showScreen("settings");
    expect(bridge.callsOf("current_tray_language")).toHaveLength(1);
    fireEvent.click(byId("screen-chat"));
    fireEvent.click(byId("screen-settings"));
    expect(byId("screen-box-settings").hidden).toBe(false);
  });

  it("left for the screen shown before it was ready: that screen is said to be shown again", async () => {
    bridge.hold("current_tray_language");
    await renderMain();
    await waitFor(() => expect(log).toContain("E2E screen chat"));
    const mark = log.length;
    fireEvent.click(byId("screen-settings"));
    await waitFor(() => expect(document.getElementById("tray-language")).not.toBeNull());
    fireEvent.click(byId("screen-chat"));
    await waitFor(() => expect(log.slice(mark)).toContain("E2E screen chat"));
    expect(preparing("settings")).toBe(false);
    expect(byId("screen-box-chat").hidden).toBe(false);
    await act(() => bridge.take("current_tray_language").resolve("fr"));
    expect(log.slice(mark)).not.toContain("E2E screen settings");
    expect(byId("screen-box-settings").hidden).toBe(true);
  });

  it("takes no click before it is shown", async () => {
    bridge.hold("current_tray_language");
    await renderMain();
    fireEvent.click(byId("screen-settings"));
    await waitFor(() => expect(document.getElementById("composio-save")).not.toBeNull());
    fireEvent.change(byId("composio-url"), { target: { value: "https://mcp.example/x" } });
    fireEvent.click(byId("composio-save"));
    await act(async () => {});
    expect(bridge.callsOf("set_composio_mcp_config")).toEqual([]);
  });
});
