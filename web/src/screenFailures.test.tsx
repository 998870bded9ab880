// @vitest-environment jsdom
// Each screen's commands made to fail one at a time, as the native side fails them: the failure is found in
// plain words in the screen's own panel.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthUser } from "./bridge";
import { Root } from "./Root";
import { mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import type { FakeBridge } from "./test/fakeBridge";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

const ada: AuthUser = { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };
const image = { path: "/home/ada/.tovik/images/home/a.png", name: "a.png" };
const staged = {
  id: "s1",
  fileName: "a.png",
  mimeType: "image/png",
  fileSize: 3,
  stagedPath: "/tmp/vantor-tovik/staged/a.png",
  preview: null,
};

const { bridge } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("gateway_api_key", "key-0123456789")
    .answer("write_clipboard", null)
    .answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"1","state":"success","info":true}' })
    .answer("plugin:store|get", [[image], true])
    .answer("plugin:store|set", null)
    .answer("read_file_thumbnail_as_data_url", "data:image/png;base64,AAAA")
    .answer("stage_file_path", staged)
    .answer("tovik_api_upload_image", "/share/a.png")
    .answer("shell_open_path", "")
    .answer("plugin:app|version", "0.5.5")
    .answer("get_app_build_config", {
      env: "production",
      apiBaseUrl: "https://api.example.com",
      websiteUrl: "https://www.example.com",
      updateBaseUrl: "https://updates.example.com",
      versionChannel: "stable",
      logDir: "/tmp/logs",
    }),
);

beforeEach(() => void vi.spyOn(console, "warn").mockImplementation(() => {}));

const type = (id: string, value: string) => void fireEvent.change(document.getElementById(id)!, { target: { value } });
const click = (id: string) => void fireEvent.click(document.getElementById(id)!);
const clickButton = (name: string) => void fireEvent.click(screen.getByRole("button", { name }));

interface Row {
  // The region (its aria-label) where the failure must show.
  panel: string;
  command: string;
  // The native side's answer: a failure text, or (answered) a value that is itself a failure.
  fails?: string;
  answers?: unknown;
  before?: (b: FakeBridge) => void;
  // What the user does to reach the command, once the page stands.
  act?: () => void | Promise<void>;
  shows: string;
}

const openImages = async () => {
  await showScreen("images");
  await screen.findByTestId("library-image");
};

const rows: Row[] = [
  {
    panel: "Account",
    command: "auth_get_user",
    fails: "read auth.json: Permission denied (os error 13)",
    shows: "Could not find out who is signed in.",
  },
  {
    panel: "Account",
    command: "auth_google_login",
    fails: "bind loopback callback: Address already in use",
    act: () => click("auth-sign-in"),
    shows: "Sign-in failed.",
  },
  {
    panel: "Account",
    command: "auth_google_login",
    fails: "Internal error: Google sign-in is not configured: no OAuth client id (VANTOR_TOVIK_GOOGLE_CLIENT_ID)",
    act: () => click("auth-sign-in"),
    shows: "Google sign-in is not set up in this build",
  },
  {
    panel: "Account",
    command: "tovik_api_fetch",
    before: (b) => b.answer("auth_get_user", ada),
    fails: "token expired",
    shows: "Could not read your subscription: Your session has expired. Sign in again.",
  },
  {
    panel: "Account",
    command: "tovik_api_fetch",
    before: (b) => b.answer("auth_get_user", ada),
    fails: "Network error: Failed to connect to api.example.com port 443 after 3 ms: Couldn't connect to server",
    shows:
      "Could not read your subscription because api.example.com could not be reached: check that this computer is " +
      "online (and its proxy settings), then try again.",
  },
  {
    panel: "Account",
    command: "tovik_api_fetch",
    before: (b) => b.answer("auth_get_user", ada),
    fails: "Network error: [28] Timeout was reached",
    shows: "Could not read your subscription: The service could not be reached ([28] Timeout was reached).",
  },
  {
    panel: "Account",
    command: "tovik_api_fetch",
    before: (b) => b.answer("auth_get_user", ada),
    answers: { status: 200, ok: true, text: '{"code":"401","state":"fail","message":"Not logged in"}' },
    shows: "Could not read your subscription: You are not signed in, or your session has expired. Sign in again.",
  },
  {
    panel: "Agent",
    command: "acp_start",
    fails: "locate vantor-core: vantor-core directory not found at /opt/none",
    act: () => click("acp-start"),
    shows: "The agent could not start because the agent core folder /opt/none does not exist",
  },
  {
    panel: "Gateway",
    command: "gateway_start",
    fails: "locate vantor-core: vantor-core directory not found at /opt/none",
    act: () => click("gateway-start"),
    shows: "The gateway could not start because the agent core folder /opt/none does not exist",
  },
  {
    panel: "Gateway",
    command: "gateway_api_key",
    fails: "state not managed for field `state` on command `gateway_api_key`",
    shows: "Could not read the gateway's API key.",
  },
  {
    panel: "Gateway",
    command: "write_clipboard",
    fails: "clipboard set_text failed: no display",
    act: async () => {
      await screen.findByTestId("gateway-api-key-masked");
      clickButton("Copy");
    },
    shows: "Could not copy the API key.",
  },
  {
    panel: "Images",
    command: "plugin:store|get",
    fails: "failed to read store images.json: expected value at line 1 column 1",
    act: async () => void (await showScreen("images")),
    shows: "Could not read the image list.",
  },
  {
    panel: "Images",
    command: "shell_open_path",
    answers: `File not found: ${image.path}`,
    act: async () => {
      await openImages();
      fireEvent.click(screen.getByTitle("Open " + image.path));
    },
    shows:
      "Could not open a.png because /home/ada/.tovik/images/home/a.png is no longer there: check that it was not " +
      "moved or deleted, then try again.",
  },
  {
    panel: "Images",
    command: "stage_file_path",
    fails: "file does not exist: /home/ada/.tovik/images/home/a.png",
    before: (b) => b.answer("auth_get_user", ada),
    act: async () => {
      await openImages();
      await waitFor(() =>
        expect(screen.getByRole("button", { name: "Share a.png" })).toHaveProperty("disabled", false),
      );
      clickButton("Share a.png");
    },
    shows: "Could not share a.png.",
  },
  {
    panel: "Images",
    command: "tovik_api_upload_image",
    fails: "upload failed 413 Payload Too Large: <html><body>too big</body></html>",
    before: (b) => b.answer("auth_get_user", ada),
    act: async () => {
      await openImages();
      await waitFor(() =>
        expect(screen.getByRole("button", { name: "Share a.png" })).toHaveProperty("disabled", false),
      );
      clickButton("Share a.png");
    },
    shows: "Could not share a.png: The file is too large for the service (413 Payload Too Large).",
  },
  {
    panel: "Images",
    command: "tovik_api_upload_image",
    fails: "upload error: share quota used up",
    before: (b) => b.answer("auth_get_user", ada),
    act: async () => {
      await openImages();
      await waitFor(() =>
        expect(screen.getByRole("button", { name: "Share a.png" })).toHaveProperty("disabled", false),
      );
      clickButton("Share a.png");
    },
    shows: "Could not share a.png: The service refused the file (share quota used up).",
  },
  {
    panel: "Images",
    command: "delete_market_agent_image",
    fails: "path is outside the image cache",
    act: async () => {
      await openImages();
      clickButton("Delete a.png");
      clickButton("Yes, delete a.png");
    },
    shows: "Could not delete a.png.",
  },
  {
    panel: "Chat",
    command: "acp_new_session",
    before: (b) => b.answer("acp_status", { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" }),
    fails: "ACP client not running",
    act: async () => {
      await waitFor(() => expect(document.getElementById("acp-status")?.dataset.kind).toBe("ready"));
      click("session-new");
    },
    shows: "Could not open a new session.",
  },
  {
    panel: "Sales agent",
    command: "sales_agent_get_info",
    fails: "read registry.json: Permission denied (os error 13)",
    shows: "Could not read the sales agent's status.",
  },
  {
    panel: "Sales agent",
    command: "sales_agent_open_data_dir",
    fails: "Launcher xdg-open failed with exit code: 4",
    act: () => click("sales-agent-open-data"),
    shows:
      "Could not open the data folder because the program meant to open it did not start: choose another default " +
      "program for it in your desktop's settings, then try again.",
  },
  {
    panel: "Sales agent",
    command: "sales_agent_open_data_dir",
    fails:
      "open data dir: Launcher file:///home/ada/.tovik/sales-agent failed with No application is registered as handling this file",
    act: () => click("sales-agent-open-data"),
    shows: "No application opens folders on this desktop",
  },
  {
    panel: "Updates",
    command: "get_app_build_config",
    fails: "state not managed",
    shows: "Could not read the application's settings.",
  },
  {
    panel: "Updates",
    command: "restart_app",
    fails: "stop the gateway: timed out",
    act: () => click("app-restart"),
    shows: "Could not restart.",
  },
  {
    panel: "Connectors",
    command: "get_connector_credentials_local_state",
    fails: "managed folder is not a directory",
    shows: "is set up.",
  },
  {
    panel: "Connectors",
    command: "tovik_api_fetch",
    before: (b) => b.answer("auth_get_user", ada),
    fails: "Network error: [7] Couldn't connect to server",
    act: async () => {
      const sync = document.getElementById("connector-norquil-sync") as HTMLButtonElement;
      await waitFor(() => expect(sync.disabled).toBe(false));
      click("connector-norquil-sync");
    },
    shows: "Could not sync",
  },
  {
    panel: "MCP servers",
    command: "set_composio_mcp_config",
    fails: "mcp_url must be an https URL",
    act: () => {
      type("composio-url", "http://mcp.example.com");
      type("composio-key", "k");
      click("composio-save");
    },
    shows:
      "Could not save the Composio server because the address does not start with https://: type an https:// address.",
  },
  {
    panel: "Agents",
    command: "component_list_installed",
    fails: "read registry.json: unexpected end of file",
    act: async () => void (await showScreen("agents")),
    shows: "Could not read the installed agents.",
  },
];

// The screen a panel is on, when it is not always in view.
const SCREEN_OF: Record<string, string> = {
  "Sales agent": "sales-agent",
  Updates: "settings",
  Connectors: "settings",
  "MCP servers": "settings",
};

describe("each screen's failures", () => {
  it.each(rows.map((r) => [`${r.panel}: ${r.command} → ${r.shows}`, r] as const))("%s", async (_, row) => {
    row.before?.(bridge);
    if (row.fails !== undefined) bridge.fail(row.command, row.fails);
    else bridge.answer(row.command, row.answers);
    render(<Root path="/index.html" />);
    await act(async () => {});
    if (SCREEN_OF[row.panel]) await showScreen(SCREEN_OF[row.panel]);
    await row.act?.();
    const panel = await screen.findByRole("region", { name: row.panel });
    const alerts = () =>
      within(panel)
        .queryAllByRole("alert")
        .map((a) => a.textContent);
    await waitFor(() =>
      expect(
        alerts().some((t) => t.includes(row.shows)),
        alerts().join(" | "),
      ).toBe(true),
    );
    expect(bridge.callsOf(row.command).length).toBeGreaterThan(0);
    // The native text went through the failure table: it is behind "Details", never in the sentence itself.
    if (row.fails !== undefined) {
      const alert = within(panel)
        .getAllByRole("alert")
        .find((a) => a.textContent.includes(row.shows))!;
      expect(alert.textContent).not.toContain(row.fails);
      const details = within(alert).queryByRole("button", { name: "Details" });
      if (details) {
        fireEvent.click(details);
        expect(alert.querySelector(".failure-details")?.textContent).toContain(row.fails);
      }
    }
  });
});
