// @vitest-environment jsdom
// The Connectors section against a fake bridge: each card's local state, Connect, Sync again with the backend's
// answer in its forms and failures, Remove, and the watch a callback link starts.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commands, type AuthUser, type ConnectorCredentialLocalState } from "../bridge";
import { FakeBridge } from "../test/fakeBridge";
import { ConnectorsPanel } from "./ConnectorsPanel";

const config = {
  env: "uat",
  apiBaseUrl: "https://api",
  websiteUrl: "https://web.example/",
  updateBaseUrl: "http://127.0.0.1:9/up/",
  versionChannel: "beta",
  logDir: "/logs",
};

const local = (connectorType: string, exists: boolean, accountName: string | null = null) => ({
  connectorType,
  managedDir: `/home/u/.tovik/.${connectorType}`,
  exists,
  accountName,
});

const ada: AuthUser = { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };

const pkg = {
  connectorType: "norquil",
  accountName: "Shop B",
  credentialsReady: true,
  files: [{ path: "config.json", content: "{}" }],
};

let bridge: FakeBridge;
let states: Record<string, ConnectorCredentialLocalState>;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  states = { norqstore: local("norqstore", true, "Shop A"), norquil: local("norquil", false) };
  bridge = new FakeBridge()
    .answer("auth_get_user", ada)
    .answer("get_app_build_config", config)
    .answer("get_connector_credentials_local_state", (a: Record<string, unknown>) => states[a.connectorType as string])
    .answer("plugin:opener|open_url", null)
    .answer("tovik_api_fetch", { status: 200, ok: true, text: JSON.stringify(pkg) })
    .answer("sync_connector_credentials", () => {
      states.norquil = local("norquil", true, "Shop B");
      return { connectorType: "norquil", managedDir: "/d", writtenFiles: [], accountId: null, accountName: "Shop B" };
    })
    .answer("clear_connector_credentials", (a: Record<string, unknown>) => {
      const type = (a.payload as { connectorType: string }).connectorType;
      states[type] = local(type, false);
      return { connectorType: type, managedDir: "/d", removed: true };
    })
    .install();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  FakeBridge.uninstall();
  vi.restoreAllMocks();
});

const byId = (id: string) => document.getElementById(id) as HTMLElement;
const stateOf = (type: string) => byId(`connector-${type}-state`).textContent;

async function renderPanel(timing = { intervalMs: 1000, limitMs: 30000 }) {
  render(<ConnectorsPanel timing={timing} />);
  await waitFor(() => expect(stateOf("norqstore")).toBe("Set up as Shop A"));
  await waitFor(() => expect((byId("connector-norquil-connect") as HTMLButtonElement).disabled).toBe(false));
  // Who is signed in has been read too.
  await act(async () => {});
}

const syncButton = (type: string) => byId(`connector-${type}-sync`) as HTMLButtonElement;

describe("the Connectors section", () => {
  it("carries each connector's skill actions in its card", async () => {
    await renderPanel();
    for (const t of ["norquil", "norqstore"])
      expect(byId(`connector-${t}`).querySelector(`#skill-${t}-install`)?.textContent).toBe("Install skill");
  });

  it("shows each connector's local state", async () => {
    await renderPanel();
    expect(stateOf("norquil")).toBe("Not set up");
    expect((byId("connector-norquil-remove") as HTMLButtonElement).disabled).toBe(true);
    expect((byId("connector-norqstore-remove") as HTMLButtonElement).disabled).toBe(false);
    expect(bridge.callsOf("get_connector_credentials_local_state")).toEqual([
      { connectorType: "norqstore" },
      { connectorType: "norquil" },
    ]);
  });

  it("says in words when the state cannot be read", async () => {
    bridge.fail("get_connector_credentials_local_state", "unsupported connector type: x");
    render(<ConnectorsPanel />);
    await waitFor(() =>
      expect(byId("connector-norquil-error").textContent).toContain("Could not read whether Norquil is set up.Details"),
    );
  });

  it("offers Sync again to a signed-in user only, and says so", async () => {
    bridge.answer("auth_get_user", null).answer("auth_logout", null);
    await renderPanel();
    const offered = (yes: boolean) => {
      for (const t of ["norquil", "norqstore"]) {
        expect(syncButton(t).disabled).toBe(!yes);
        const reason = document.getElementById(`connector-${t}-sync-reason`);
        expect(reason?.textContent ?? null).toEqual(yes ? null : expect.stringContaining("Sign in to sync"));
        expect(syncButton(t).getAttribute("aria-describedby")).toBe(yes ? null : reason!.id);
      }
    };
    await waitFor(() => offered(false));

    act(() => bridge.emit("auth:login-success", { user: ada }));
    offered(true);
    act(() => bridge.emit("auth:force-sign-out", {}));
    offered(false);

    // A sign-out made on this page is followed by asking who is signed in now.
    bridge.answer("auth_get_user", ada);
    await act(() => commands.authLogout());
    await waitFor(() => offered(true));
    bridge.answer("auth_get_user", null);
    await act(() => commands.authLogout());
    await waitFor(() => offered(false));
    fireEvent.click(syncButton("norquil"));
    expect(bridge.callsOf("tovik_api_fetch")).toEqual([]);
  });

  it("opens the website's connectors page in the browser", async () => {
    await renderPanel();
    fireEvent.click(byId("connector-norquil-connect"));
    await waitFor(() =>
      expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://web.example/connectors" }]),
    );
  });

  it.each([
    ["a bare package", JSON.stringify(pkg)],
    ["an envelope", JSON.stringify({ code: "1", state: "success", message: "ok", info: pkg })],
  ])("syncs again from %s", async (_name, text) => {
    bridge.answer("tovik_api_fetch", { status: 200, ok: true, text });
    await renderPanel();
    fireEvent.click(byId("connector-norquil-sync"));
    await waitFor(() => expect(stateOf("norquil")).toBe("Set up as Shop B"));
    expect(bridge.callsOf("tovik_api_fetch")).toEqual([
      { path: "/api/integration/connectors/norquil/credentials/sync", init: { method: "POST" } },
    ]);
    expect(bridge.callsOf("sync_connector_credentials")).toEqual([{ payload: pkg }]);
  });

  it.each([
    [
      "signed out",
      () => bridge.answer("tovik_api_fetch", { status: 401, ok: false, text: "{}" }),
      "Could not sync Norquil: You are not signed in: sign in, then sync again.",
    ],
    [
      "a 404",
      () => bridge.answer("tovik_api_fetch", { status: 404, ok: false, text: "{}" }),
      "Could not sync Norquil: The server answered with status 404.",
    ],
    [
      "an unsuccessful envelope",
      () =>
        bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"0","message":"Not linked yet"}' }),
      "Could not sync Norquil: The server says: Not linked yet",
    ],
    [
      "an envelope without a package",
      () => bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"1"}' }),
      "Could not sync Norquil: The server sent no credentials.",
    ],
    [
      "an answer that is not JSON",
      () => bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: "<html>" }),
      "Could not sync Norquil: The server's answer could not be read.",
    ],
    [
      "an expired session, in plain words",
      () => bridge.fail("tovik_api_fetch", "token expired"),
      "Could not sync Norquil: Your session has expired. Sign in again.",
    ],
    [
      "a refused package",
      () => bridge.fail("sync_connector_credentials", "connector norquil credential package is empty"),
      "Could not sync Norquil.Details",
    ],
  ])("says why a sync failed: %s", async (_name, arrange, shown) => {
    arrange();
    await renderPanel();
    fireEvent.click(byId("connector-norquil-sync"));
    await waitFor(() => expect(byId("connector-norquil-error").textContent).toContain(shown));
    expect(stateOf("norquil")).toBe("Not set up");
    expect((byId("connector-norquil-sync") as HTMLButtonElement).disabled).toBe(false);
  });

  it("removes a connector and shows it gone", async () => {
    await renderPanel();
    fireEvent.click(byId("connector-norqstore-remove"));
    await waitFor(() => expect(stateOf("norqstore")).toBe("Not set up"));
    expect(bridge.callsOf("clear_connector_credentials")).toEqual([{ payload: { connectorType: "norqstore" } }]);
  });

  it("says why a removal failed and keeps the state", async () => {
    bridge.fail("clear_connector_credentials", "remove /d: Permission denied");
    await renderPanel();
    fireEvent.click(byId("connector-norqstore-remove"));
    await waitFor(() =>
      expect(byId("connector-norqstore-error").textContent).toContain("Could not remove Norqstore.Details"),
    );
    expect(stateOf("norqstore")).toBe("Set up as Shop A");
  });

  it("watches the called-back card's state until it changes", async () => {
    await renderPanel();
    vi.useFakeTimers();
    const polls = () => bridge.callsOf("get_connector_credentials_local_state").length;
    const before = polls();
    // Links that are no callback of this connector start nothing.
    act(() => {
      bridge.emit("deep-link:received", "tovik://oauth/other?connector=norquil");
      bridge.emit("deep-link:received", "tovik://OAuth/callback?connector=norquil");
      bridge.emit("deep-link:received", "https://web.example/?connector=norquil");
    });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(polls()).toBe(before);

    act(() => bridge.emit("deep-link:received", "tovik://oauth/callback?connector=norquil&userId=1&companyId=c"));
    expect(byId("connector-norquil-watching")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(polls()).toBe(before + 2);
    expect(stateOf("norquil")).toBe("Not set up");
    states.norquil = local("norquil", true, "Shop C");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(stateOf("norquil")).toBe("Set up as Shop C");
    expect(byId("connector-norquil-watching")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(polls()).toBe(before + 3);
    expect(bridge.callsOf("get_connector_credentials_local_state").slice(before)).toEqual([
      { connectorType: "norquil" },
      { connectorType: "norquil" },
      { connectorType: "norquil" },
    ]);
  });

  it("says what to do with a callback link that came while signed out, and watches nothing", async () => {
    bridge.answer("auth_get_user", null);
    await renderPanel();
    await waitFor(() => expect(syncButton("norquil").disabled).toBe(true));
    const polls = bridge.callsOf("get_connector_credentials_local_state").length;
    act(() => bridge.emit("deep-link:received", "tovik://oauth/callback?connector=norquil&userId=1"));
    expect(byId("connector-norquil-signed-out-link").textContent).toBe(
      "The browser sent a Norquil connection while you were signed out, so nothing was synced: sign in, then press " +
        "Sync again.",
    );
    expect(document.getElementById("connector-norquil-watching")).toBeNull();
    expect(document.getElementById("connector-norqstore-signed-out-link")).toBeNull();
    // Once signed in, Sync again is there and the note has done its work.
    act(() => bridge.emit("auth:login-success", { user: ada }));
    expect(document.getElementById("connector-norquil-signed-out-link")).toBeNull();
    expect(syncButton("norquil").disabled).toBe(false);
    expect(bridge.callsOf("get_connector_credentials_local_state")).toHaveLength(polls);
  });

  it("takes the native side's word that a link synced nothing when the page did not yet know who is signed in", async () => {
    let answerUser: (u: AuthUser | null) => void = () => {};
    bridge.answer("auth_get_user", () => new Promise<AuthUser | null>((resolve) => (answerUser = resolve)));
    await renderPanel();
    act(() => bridge.emit("deep-link:received", "tovik://oauth/callback?connector=norquil&userId=1"));
    expect(byId("connector-norquil-watching")).toBeTruthy();
    act(() => bridge.emit("connector:sign-in-needed", "norquil"));
    act(() => answerUser(null));
    await waitFor(() => expect(byId("connector-norquil-signed-out-link")).toBeTruthy());
    expect(document.getElementById("connector-norquil-watching")).toBeNull();
    expect(document.getElementById("connector-norqstore-signed-out-link")).toBeNull();
  });

  it("stops watching after 30 seconds without a change", async () => {
    await renderPanel();
    vi.useFakeTimers();
    const polls = () => bridge.callsOf("get_connector_credentials_local_state").length;
    const before = polls();
    act(() => bridge.emit("deep-link:received", "tovik://oauth/callback?connector=norqstore"));
    await act(() => vi.advanceTimersByTimeAsync(60000));
    expect(polls()).toBe(before + 30);
    expect(byId("connector-norqstore-watching")).toBeNull();
    expect(stateOf("norqstore")).toBe("Set up as Shop A");
  });
});
