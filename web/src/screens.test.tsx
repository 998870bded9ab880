// @vitest-environment jsdom
// The main window's screens against a fake bridge: the screens not shown take no input, what a screen holds outlives
// a visit elsewhere, and files dropped on the window go to the shown screen.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DroppedPathEntry } from "./bridge";
import { followContextMenu } from "./contextMenu";
import { FILES_NOT_GIVEN, NOTHING_TO_PASTE } from "./components/Images";
import { Root } from "./Root";
import { byId, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

// Each case renders the whole main window, which takes seconds on a loaded machine; what a case waits for comes
// when it comes (the bounds only end a case that went wrong).
allowForWholePageRenders();
const bridgeInfo = {
  enabled: false,
  gatewayUrl: "",
  whatsappManaged: false,
  secretGenerated: false,
  localServerPort: 0,
};

const { bridge, emit } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("sales_agent_bridge_get", bridgeInfo)
    .answer("sales_agent_bridge_set_enabled", { ...bridgeInfo, enabled: true })
    .answer("component_list_installed", [])
    .hold("agent_install"),
);

const SCREENS = ["chat", "images", "agents", "sales-agent", "settings"];
const box = (id: string) => byId("screen-box-" + id);

async function renderMain() {
  render(<Root path="/index.html" />);
  await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
}

describe("the screens not shown", () => {
  it("are hidden and inert, whichever screen is shown", async () => {
    await renderMain();
    for (const shown of SCREENS) {
      await showScreen(shown);
      for (const id of SCREENS) {
        expect(box(id).hidden).toBe(id !== shown);
        expect(box(id).hasAttribute("inert")).toBe(id !== shown);
      }
    }
  });

  it("take no click from an access key: the bridge's switch acts only with the settings shown", async () => {
    await renderMain();
    // The settings made on a first visit, then left.
    await showScreen("settings");
    fireEvent.click(byId("screen-chat"));
    const toggle = byId("sales-agent-bridge-switch") as HTMLInputElement;
    await waitFor(() => expect(toggle.disabled).toBe(false));
    // What the engine does on Alt+W: a click on the control, shown or not.
    fireEvent.click(toggle);
    fireEvent.click(byId("pet-show"));
    await act(async () => {});
    expect(bridge.callsOf("sales_agent_bridge_set_enabled")).toEqual([]);
    expect(bridge.callsOf("pet_overlay_open")).toEqual([]);
    expect(toggle.checked).toBe(false);

    fireEvent.click(byId("screen-settings"));
    fireEvent.click(toggle);
    await waitFor(() => expect(bridge.callsOf("sales_agent_bridge_set_enabled")).toEqual([{ enabled: true }]));
  });
});

describe("a screen left and shown again", () => {
  it("keeps an install under way, its progress and then its outcome", async () => {
    await renderMain();
    fireEvent.click(byId("screen-agents"));
    await waitFor(() => expect(byId("agents-empty")).toBeTruthy());
    const release = {
      componentId: "agent/demo",
      version: "2.0.0",
      artifact: { url: "http://127.0.0.1:9/d.zip", sha512: "ab" },
    };
    fireEvent.change(byId("agents-manifest"), { target: { value: JSON.stringify(release) } });
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("agent_install")).toHaveLength(1));
    emit("agent:apply-progress", { agentId: "demo", phase: "downloading", percent: 40, bytes: 4, totalBytes: 10 });

    fireEvent.click(byId("screen-chat"));
    fireEvent.click(byId("screen-agents"));
    expect(byId("agents-progress").textContent).toMatch(/download/i);
    expect((byId("agents-apply") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(byId("screen-chat"));
    await act(() => bridge.take("agent_install").resolve({ applied: true, version: "2.0.0" }));
    fireEvent.click(byId("screen-agents"));
    expect(byId("agents-outcome")).toBeTruthy();
    expect(document.getElementById("agents-progress")).toBeNull();
  });
});

const file = (path: string, mimeType: string | null): DroppedPathEntry => ({
  path,
  kind: "file",
  fileName: path.split("/").pop()!,
  mimeType,
  fileSize: 3,
});

describe("files dropped on the window", () => {
  it("go into the image library on Images, never into the chat's attachments", async () => {
    const store = new Map<string, unknown>();
    bridge
      .answer("plugin:store|get", (a: Record<string, unknown>) =>
        store.has(a.key as string) ? [store.get(a.key as string), true] : [null, false],
      )
      .answer("plugin:store|set", (a: Record<string, unknown>) => void store.set(a.key as string, a.value))
      .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,AAAA")
      .answer("inspect_dropped_paths", [
        file("/home/me/cat.png", "image/png"),
        file("/home/me/notes.txt", "text/plain"),
      ])
      .answer("read_file_as_data_url", "data:image/png;base64,AQID")
      .answer("save_market_agent_upload", "/cache/uploads/cat.png");
    await renderMain();
    await showScreen("images");
    emit("window:file-drop", { paths: ["/home/me/cat.png", "/home/me/notes.txt"] });

    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    expect(bridge.callsOf("save_market_agent_upload")).toEqual([{ fileName: "cat.png", data: [1, 2, 3] }]);
    expect(store.get("images")).toEqual([{ path: "/cache/uploads/cat.png", name: "cat.png" }]);
    await waitFor(() => expect(byId("images-error").textContent).toContain('"notes.txt" is not a picture'));
    expect(bridge.callsOf("stage_file_path")).toEqual([]);
    expect(screen.queryAllByTestId("attachment")).toEqual([]);
  });

  it("are not taken on a screen without a drop target, and a note says where to drop", async () => {
    await renderMain();
    for (const id of ["sales-agent", "settings"]) {
      await showScreen(id);
      expect(document.getElementById("drop-note")).toBeNull();
      emit("window:file-drop", { paths: ["/home/me/cat.png"] });
      expect(byId("drop-note").textContent).toMatch(/Chat screen .* Images/);
    }
    expect(bridge.callsOf("inspect_dropped_paths")).toEqual([]);
  });
});

describe("a right-click", () => {
  // Whether the page lets the window's context menu open for a right-click on the element.
  function menuOpens(el: Element): boolean {
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
    el.dispatchEvent(ev);
    return !ev.defaultPrevented;
  }

  it("opens the menu in text fields, over selected text and on the image library only", async () => {
    followContextMenu(document);
    bridge.answer("plugin:store|get", [null, false]);
    await renderMain();
    expect(menuOpens(byId("message-input"))).toBe(true);
    expect(menuOpens(byId("chat-empty"))).toBe(false);
    expect(menuOpens(byId("screen-chat"))).toBe(false);
    await showScreen("images");
    expect(menuOpens(byId("images-empty"))).toBe(true);

    // Selected text in the chat: the menu opens (to copy it).
    const range = document.createRange();
    range.selectNodeContents(byId("chat-empty"));
    // A range left by an earlier case (a screen that took the keyboard) would keep this one from being added.
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    expect(menuOpens(byId("chat-empty"))).toBe(true);
    document.getSelection()!.removeAllRanges();
  });
});

describe("a picture pasted", () => {
  // A paste as the engine sends it when no text field holds the keyboard: to the page's body.
  function pastePicture() {
    const file = new File([new Uint8Array([1, 2, 3])], "clip.png", { type: "image/png" });
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "clipboardData", {
      value: { items: [{ type: "image/png", getAsFile: () => file }] },
    });
    document.body.dispatchEvent(ev);
    return ev;
  }

  it("goes into the library while Images is shown, and nowhere otherwise", async () => {
    const store = new Map<string, unknown>();
    bridge
      .answer("plugin:store|get", [null, false])
      .answer("plugin:store|set", (a: Record<string, unknown>) => void store.set(a.key as string, a.value))
      .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,AAAA")
      .answer("save_market_agent_generated_data_url", "/cache/generated/home/clip.png");
    await renderMain();
    expect(pastePicture().defaultPrevented).toBe(false);
    await act(async () => {});
    expect(bridge.callsOf("save_market_agent_generated_data_url")).toEqual([]);

    await showScreen("images");
    expect(pastePicture().defaultPrevented).toBe(true);
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    expect(bridge.callsOf("save_market_agent_generated_data_url")[0]).toMatchObject({
      dataUrl: "data:image/png;base64,AQID",
    });
  });
});

describe("files and text pasted on Images", () => {
  // A paste as the engine sends it: the clipboard's data by type, and its items.
  function paste(types: Record<string, string>) {
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "clipboardData", {
      value: { items: [], files: [], types: Object.keys(types), getData: (type: string) => types[type] ?? "" },
    });
    document.body.dispatchEvent(ev);
    return ev;
  }

  // The engine's own list, or the native side's read of the clipboard when the engine gives the list empty.
  it.each<[string, Record<string, string>, string[]]>([
    ["a list of addresses", { "text/uri-list": "file:///home/ada/a%20cat.png\r\nfile:///home/ada/notes.txt\r\n" }, []],
    [
      "the desktop's list",
      { "x-special/gnome-copied-files": "copy\nfile:///home/ada/a%20cat.png\nfile:///home/ada/notes.txt" },
      [],
    ],
    [
      "a list the engine gives empty, read from the clipboard",
      { "text/uri-list": "" },
      ["/home/ada/a cat.png", "/home/ada/notes.txt"],
    ],
  ])("adds each picture of %s and names the rest", async (_, types, clipboardFiles) => {
    const store = new Map<string, unknown>();
    bridge
      .answer("plugin:store|get", [null, false])
      .answer("plugin:store|set", (a: Record<string, unknown>) => void store.set(a.key as string, a.value))
      .answer("read_clipboard_file_paths", clipboardFiles)
      .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,AAAA")
      .answer("inspect_dropped_paths", (a: { paths: string[] }) =>
        a.paths.map((path) => ({
          path,
          kind: "file",
          fileName: path.split("/").pop(),
          mimeType: path.endsWith(".png") ? "image/png" : "text/plain",
          fileSize: 3,
        })),
      )
      .answer("read_file_as_data_url", "data:image/png;base64,AQID")
      .answer("save_market_agent_upload", "/cache/images/a cat.png");
    await renderMain();
    await showScreen("images");
    // The engine's addresses are taken at once, and the clipboard is not asked.
    expect(paste(types).defaultPrevented).toBe(clipboardFiles.length === 0);
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    expect(bridge.callsOf("inspect_dropped_paths")).toEqual([
      { paths: ["/home/ada/a cat.png", "/home/ada/notes.txt"] },
    ]);
    expect(bridge.callsOf("read_clipboard_file_paths")).toHaveLength(clipboardFiles.length === 0 ? 0 : 1);
    expect(store.get("images")).toEqual([{ path: "/cache/images/a cat.png", name: "a cat.png" }]);
    expect(byId("images-error").textContent).toContain('"notes.txt" is not a picture');
  });

  it.each<[string, Record<string, string>, string[] | Error, string]>([
    ["plain text", { "text/plain": "just some words" }, [], NOTHING_TO_PASTE],
    ["nothing", {}, [], NOTHING_TO_PASTE],
    ["text, the clipboard unreadable", { "text/plain": "just some words" }, new Error("no display"), NOTHING_TO_PASTE],
    ["a file list with no file of this machine", { "text/uri-list": "" }, [], FILES_NOT_GIVEN],
    [
      "a file list the clipboard cannot give",
      { "text/uri-list": "" },
      new Error("read clipboard file paths: the clipboard gave no answer"),
      // The sentence; the native text is behind "Details".
      "Could not read the copied files.",
    ],
  ])("says plainly what it cannot take: %s", async (_, types, clipboardFiles, said) => {
    bridge.answer("plugin:store|get", [null, false]);
    if (clipboardFiles instanceof Error) bridge.fail("read_clipboard_file_paths", clipboardFiles.message);
    else bridge.answer("read_clipboard_file_paths", clipboardFiles);
    await renderMain();
    await showScreen("images");
    paste(types);
    await waitFor(() => expect(byId("images-error").textContent).toContain(said));
    expect(bridge.callsOf("read_clipboard_file_paths")).toHaveLength(1);
    expect(bridge.callsOf("inspect_dropped_paths")).toEqual([]);
  });
});

describe("a page loaded again while the agent is ready", () => {
  it("asks the agent's status and never tells the user to start it", async () => {
    bridge.answer("acp_status", { kind: "ready", agentName: "a", agentVersion: "1" });
    await renderMain();
    await waitFor(() => expect(byId("acp-status").dataset.kind).toBe("ready"));
    expect(document.body.textContent).not.toMatch(/Start the agent/);
    expect((byId("session-new") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the native side's state", () => {
  const ada = { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };
  const stopped = { status: { kind: "stopped" }, port: 0, url: null, codeDir: null, error: null };
  // Every status and fixed value the main window shows, with the events that keep a status current.
  const QUERIES = [
    "auth_get_user",
    "acp_status",
    "gateway_status_cmd",
    "gateway_api_key",
    "sales_agent_get_info",
    "sales_agent_bridge_get",
    "component_list_installed",
    "current_tray_language",
    "plugin:app|version",
    "app_platform",
    "app_arch",
    "get_app_build_config",
  ];
  const FOLLOWED = [
    "acp:status",
    "gateway:status",
    "sales-agent:status",
    "auth:login-success",
    "agent:update-complete",
    "agent:status",
    "tray:language-changed",
  ];
  const asked = () => QUERIES.map((cmd) => [cmd, bridge.callsOf(cmd).length]);
  const followed = () =>
    FOLLOWED.map((event) => [event, bridge.callsOf("listen").filter((a) => a.event === event).length]);
  const once = (names: string[]) => names.map((name) => [name, 1]);

  async function renderAnswered() {
    bridge
      .answer("sales_agent_get_info", stopped)
      .answer("gateway_api_key", "key-0123456789")
      .answer("current_tray_language", "en")
      .answer("plugin:app|version", "1.2.3")
      .answer("app_platform", "linux")
      .answer("app_arch", "x86_64")
      .answer("get_app_build_config", {
        updateBaseUrl: "http://127.0.0.1:9/",
        websiteUrl: "https://web.example",
        logDir: "/l",
      });
    await renderMain();
    await showScreen("settings");
    await waitFor(() => expect(byId("about-version").textContent).toBe("1.2.3"));
  }

  it("is asked once at start however many screens show it, and kept for the page's life", async () => {
    await renderAnswered();
    for (const id of [...SCREENS, ...SCREENS.slice().reverse()]) {
      fireEvent.click(byId("screen-" + id));
      await act(async () => {});
    }
    expect(asked()).toEqual(once(QUERIES));
    expect(followed()).toEqual(once(FOLLOWED));
  });

  it("takes a command's answer, so every screen that shows the status sees it without asking again", async () => {
    bridge
      .answer("auth_google_login", { success: true, user: ada, error: null })
      .answer("auth_logout", null)
      .answer("tovik_api_fetch", { status: 200, ok: true, text: "{}" })
      .answer("gateway_start", { kind: "starting" });
    await renderAnswered();
    const sync = () => byId("connector-norquil-sync") as HTMLButtonElement;
    await waitFor(() => expect(sync().disabled).toBe(true));

    // Signed in from the account panel: the connectors in the settings offer their sync at once.
    fireEvent.click(byId("auth-sign-in"));
    await waitFor(() => expect(sync().disabled).toBe(false));
    // Signed out again: no connector offers its sync any more.
    fireEvent.click(byId("auth-sign-out"));
    await waitFor(() => expect(byId("auth-user").textContent).toBe("Not signed in"));
    expect(sync().disabled).toBe(true);

    // The gateway started from its panel: the bridge's switch on the settings screen reads the same status.
    fireEvent.click(byId("gateway-start"));
    await waitFor(() => expect(byId("gateway-status").dataset.kind).toBe("starting"));
    fireEvent.click(byId("screen-settings"));
    fireEvent.click(byId("sales-agent-bridge-switch"));
    await waitFor(() => expect(byId("sales-agent-bridge-step-gateway").textContent).toBe("Starting…"));
    emit("gateway:status", { kind: "running", port: 8642 });
    expect(byId("sales-agent-bridge-step-gateway").textContent).toBe("Running on port 8642");
    expect(byId("gateway-status").dataset.kind).toBe("running");
    expect(byId("sales-agent-bridge-switch")).toHaveProperty("checked", true);

    expect(bridge.callsOf("gateway_status_cmd")).toHaveLength(1);
    expect(bridge.callsOf("sales_agent_get_info")).toHaveLength(1);
    expect(bridge.callsOf("sales_agent_bridge_get")).toHaveLength(1);
  });
});
