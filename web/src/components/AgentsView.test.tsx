// @vitest-environment jsdom
// The Agents view against a fake bridge: the list with each agent's status, start and stop, and an install or
// update from a pasted or dropped release manifest with its progress, its refusal and its failures.
import { act, cleanup, fireEvent, render, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DroppedPathEntry, InstalledAgent } from "../bridge";
import { DropTargetContext, type DropHandler } from "../drops";
import { FakeBridge } from "../test/fakeBridge";
import { AgentsView } from "./AgentsView";
import { byId, withFakeBridge } from "../test/bridgeFixture";

const agent = (agentId: string, currentVersion = "1.0.0"): InstalledAgent => ({
  agentId,
  currentVersion,
  installPath: `/agents/${agentId}/${currentVersion}`,
  dataDir: `/home/.tovik/agents/${agentId}`,
  enabled: true,
  port: 9100,
  previousVersion: null,
  needsReinstall: null,
});
const release = (id: string, version = "2.0.0") =>
  JSON.stringify({
    componentId: `agent/${id}`,
    version,
    artifact: { url: `http://127.0.0.1:9/${id}.zip`, sha512: "ab" },
  });
const running = (agentId: string, port = 9100) => ({
  agentId,
  status: { kind: "running", port },
  port,
  url: `http://127.0.0.1:${port}/`,
  error: null,
});

const { bridge, emit } = withFakeBridge((b) =>
  b
    .answer("component_list_installed", [agent("demo"), agent("sales-agent")])
    .answer("agent_start", null)
    .answer("agent_stop", null)
    .answer("agent_restart", null)
    .hold("agent_install")
    .hold("component_apply"),
);

const statusOf = (id: string) => document.querySelector(`tr[data-agent="${id}"] .status`) as HTMLElement;

async function renderView() {
  render(<AgentsView />);
  await waitFor(() => expect(byId("agents-list")).toBeTruthy());
  await waitFor(() => expect(bridge.subscribed("agent:apply-progress")).toBe(true));
}

function paste(text: string) {
  fireEvent.change(byId("agents-manifest"), { target: { value: text } });
}

describe("the installed agents", () => {
  it("show unknown until an event tells their status, each from its own event", async () => {
    await renderView();
    expect(statusOf("demo").dataset.kind).toBe("unknown");
    expect(statusOf("sales-agent").dataset.kind).toBe("unknown");

    emit("agent:status", running("demo"));
    expect(statusOf("demo").textContent).toBe("Running on port 9100");
    // The sales agent reports on its own event; an "agent:status" of another agent changes nothing here.
    emit("agent:status", running("other"));
    emit("sales-agent:status", { status: { kind: "stopped" }, port: null, url: null, error: null });
    expect(statusOf("sales-agent").dataset.kind).toBe("stopped");
    expect(statusOf("demo").dataset.kind).toBe("running");
  });

  it("word each state as the window's other statuses do, a failure's native text behind Details", async () => {
    await renderView();
    const cases: Array<[unknown, string]> = [
      [{ kind: "idle" }, "Not running"],
      [{ kind: "starting" }, "Starting…"],
      [{ kind: "stopped" }, "Not running"],
      [{ kind: "crashed", message: "exit 1" }, "Failed.Details"],
    ];
    for (const [status, words] of cases) {
      emit("agent:status", { ...running("demo"), status, error: "exit code 1: Traceback" });
      expect(statusOf("demo").textContent).toBe(words);
    }
    fireEvent.click(within(statusOf("demo")).getByText("Details"));
    expect(statusOf("demo").querySelector(".failure-details")?.textContent).toBe("exit code 1: Traceback");
  });

  it("start, stop and restart the agent of their row, and say so when that fails", async () => {
    bridge.fail("agent_restart", "agent demo not in registry");
    await renderView();
    fireEvent.click(byId("agent-stop-demo"));
    await waitFor(() => expect(bridge.callsOf("agent_stop")).toEqual([{ agentId: "demo" }]));
    fireEvent.click(byId("agent-start-sales-agent"));
    await waitFor(() => expect(bridge.callsOf("agent_start")).toEqual([{ agentId: "sales-agent" }]));
    fireEvent.click(byId("agent-restart-demo"));
    await waitFor(() => expect(byId("agents-error").textContent).toContain("Could not restart demo.Details"));
  });

  it.each([
    ["unknown", null, [true, true, true]],
    ["running", { kind: "running", port: 9100 }, [false, true, true]],
    ["starting", { kind: "starting" }, [false, true, true]],
    ["stopped", { kind: "stopped" }, [true, false, false]],
    ["crashed after a failed start", { kind: "crashed", message: "exit 1" }, [true, false, false]],
  ])("offer what fits an agent that is %s", async (_, status, offered) => {
    await renderView();
    if (status) emit("agent:status", { ...running("demo"), status });
    const enabled = ["start", "stop", "restart"].map((w) => !(byId(`agent-${w}-demo`) as HTMLButtonElement).disabled);
    expect(enabled).toEqual(offered);
  });

  it("are read again once an update completes", async () => {
    await renderView();
    bridge.answer("component_list_installed", [agent("demo", "2.0.0")]);
    emit("agent:update-complete", "demo");
    await waitFor(() => expect(document.querySelector('tr[data-agent="demo"] .version')?.textContent).toBe("2.0.0"));
  });
});

describe("install or update", () => {
  it("installs a new agent, following only its own progress", async () => {
    await renderView();
    paste(release("fresh", "1.0.0"));
    expect(byId("agents-restart-now")).toBeNull();
    expect(byId("agents-apply").textContent).toBe("Install fresh");
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("agent_install")).toHaveLength(1));
    expect(bridge.callsOf("agent_install")[0]).toEqual({ manifest: JSON.parse(release("fresh", "1.0.0")) as unknown });

    const bar = () => byId("agents-progress").querySelector("progress") as HTMLProgressElement;
    emit("agent:apply-progress", { agentId: "fresh", phase: "download", percent: 0 });
    expect(bar().hasAttribute("value")).toBe(false);
    emit("agent:apply-progress", { agentId: "fresh", phase: "download", percent: 40 });
    expect(byId("agents-progress").textContent).toContain("Downloading the package (40%)");
    expect(bar().value).toBe(40);
    emit("agent:apply-progress", { agentId: "demo", phase: "plugins", percent: 100 });
    expect(byId("agents-progress").textContent).toContain("Downloading the package (40%)");
    emit("agent:apply-progress", { agentId: "fresh", phase: "verify", percent: 100 });
    expect(byId("agents-progress").textContent).toContain("Checking the package");

    await act(() =>
      bridge
        .take("agent_install")
        .resolve({ applied: true, version: "1.0.0", blocked: null, message: "fresh updated to 1.0.0" }),
    );
    expect(byId("agents-outcome").textContent).toBe("Installed: fresh updated to 1.0.0.");
    expect(byId("agents-progress")).toBeNull();
  });

  it("updates an installed agent through component_apply with the restart box", async () => {
    await renderView();
    paste(release("demo"));
    expect(byId("agents-apply").textContent).toBe("Update demo");
    fireEvent.click(byId("agents-restart-now"));
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("component_apply")).toHaveLength(1));
    expect(bridge.callsOf("component_apply")[0]).toEqual({
      manifest: JSON.parse(release("demo")) as unknown,
      restart: false,
    });
  });

  it.each([
    [
      "a release this version refuses",
      (b: FakeBridge) =>
        b.take("agent_install").resolve({
          applied: false,
          version: null,
          blocked: "requires app >=9.0.0, but this app is 0.5.5",
          message: "preflight blocked: app version incompatible",
        }),
      "This release does not fit this version of Tovik: requires app >=9.0.0, but this app is 0.5.5.",
    ],
    [
      "a failed apply",
      (b: FakeBridge) => b.take("agent_install").reject("sha512 mismatch for /tmp/x.zip: expected ab, got cd"),
      "Could not install fresh because the downloaded package is not the one the release names (its checksum does " +
        "not match): try again; if it goes on, the release itself is faulty.Details",
    ],
  ])("tells %s in plain words", async (_name, settle, text) => {
    await renderView();
    paste(release("fresh"));
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("agent_install")).toHaveLength(1));
    await act(() => settle(bridge));
    expect(byId("agents-outcome").textContent).toBe(text);
    expect(byId("agents-outcome").getAttribute("role")).toBe("alert");
  });

  it.each([
    [
      "answered",
      (b: FakeBridge) =>
        b
          .take("component_apply")
          .resolve({ applied: true, version: "2.0.0", blocked: null, message: "demo updated to 2.0.0" }),
    ],
    ["failed", (b: FakeBridge) => b.take("component_apply").reject("download agent zip: HTTP 404 Not Found")],
  ])("keeps the row of the agent it updates off until the update has %s", async (_name, settle) => {
    await renderView();
    const buttons = (id: string) =>
      ["start", "stop", "restart", "uninstall"].map((w) => byId(`agent-${w}-${id}`) as HTMLButtonElement);
    paste(release("demo"));
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("component_apply")).toHaveLength(1));
    expect(buttons("demo").map((b) => b.disabled)).toEqual([true, true, true, true]);
    // Another row stays usable, and its own action ending does not free the updating row.
    expect(buttons("sales-agent").some((b) => b.disabled)).toBe(false);
    fireEvent.click(byId("agent-start-sales-agent"));
    await waitFor(() => expect(bridge.callsOf("agent_start")).toEqual([{ agentId: "sales-agent" }]));
    await waitFor(() => expect((byId("agent-start-sales-agent") as HTMLButtonElement).disabled).toBe(false));
    expect(buttons("demo").every((b) => b.disabled)).toBe(true);
    fireEvent.click(byId("agent-start-demo"));
    expect(bridge.callsOf("agent_start")).toEqual([{ agentId: "sales-agent" }]);

    await act(() => settle(bridge));
    expect(buttons("demo").some((b) => b.disabled)).toBe(false);
  });

  it("says what is wrong with a manifest before anything is sent", async () => {
    await renderView();
    paste('{"componentId": "demo"}');
    expect(byId("agents-manifest-problem").textContent).toBe(
      'The release manifest needs a componentId of the form "agent/<name>".',
    );
    expect((byId("agents-apply") as HTMLButtonElement).disabled).toBe(true);
  });

  it("takes a dropped JSON file as the manifest", async () => {
    await renderView();
    const file = new File([release("dropped", "1.0.0")], "release.json", { type: "application/json" });
    fireEvent.drop(byId("agents-install"), { dataTransfer: { files: [file] } });
    await waitFor(() => expect(byId("agents-apply").textContent).toBe("Install dropped"));
  });
});

describe("a file dropped on the window while Agents is shown", () => {
  const entry = (path: string, kind: DroppedPathEntry["kind"] = "file", fileSize = 200): DroppedPathEntry => ({
    path,
    kind,
    fileName: path.split("/").pop()!,
    mimeType: kind === "file" ? "application/json" : null,
    fileSize: kind === "file" ? fileSize : null,
  });
  const dataUrl = (bytes: Uint8Array) => "data:application/json;base64," + btoa(String.fromCharCode(...bytes));
  const utf8 = (text: string) => new TextEncoder().encode(text);

  // The view on a screen of the window: the drop target it registers is the one the window hands drops to.
  async function renderOnScreen(): Promise<(paths: string[]) => void> {
    let target: DropHandler | null = null;
    render(
      <DropTargetContext value={(h) => void (target = h)}>
        <AgentsView />
      </DropTargetContext>,
    );
    await waitFor(() => expect(byId("agents-list")).toBeTruthy());
    await waitFor(() => expect(target).not.toBeNull());
    return (paths) => act(() => target!(paths));
  }

  it("fills the form with the manifest the file holds", async () => {
    bridge
      .answer("inspect_dropped_paths", [entry("/home/me/demo release.json")])
      .answer("read_file_as_data_url", dataUrl(utf8(release("dropped", "1.2.0"))));
    const drop = await renderOnScreen();
    paste("typed before");
    drop(["/home/me/demo release.json"]);
    await waitFor(() => expect(byId("agents-apply").textContent).toBe("Install dropped"));
    expect((byId("agents-manifest") as HTMLTextAreaElement).value).toBe(release("dropped", "1.2.0"));
    expect(bridge.callsOf("read_file_as_data_url")).toEqual([
      { path: "/home/me/demo release.json", mimeType: "application/json" },
    ]);
    expect(byId("agents-install-error")).toBeNull();
  });

  it("takes nothing but a release manifest, says why, and keeps what was typed", async () => {
    const tail = "so nothing was taken: drop the release's JSON file here, or paste the manifest.";
    const cases: Array<[string, DroppedPathEntry[], Uint8Array | null, string]> = [
      ["a folder", [entry("/home/me/Releases", "directory")], null, `"Releases" is a folder, ${tail}`],
      ["a gone file", [entry("/home/me/old.json", "missing")], null, `"old.json" was not found, ${tail}`],
      ["a device", [entry("/dev/zero", "other")], null, `"zero" is not a regular file, ${tail}`],
      ["two files", [entry("/a.json"), entry("/b.json")], null, `2 files were dropped, ${tail}`],
      [
        "a large file",
        [entry("/home/me/disk.img", "file", 5_000_000)],
        null,
        `"disk.img" is too large to be a release manifest, ${tail}`,
      ],
      [
        "a picture",
        [entry("/home/me/cat.png")],
        Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe]),
        `"cat.png" is not a release manifest (it is not text), ${tail}`,
      ],
      [
        "an empty file",
        [entry("/home/me/empty.json")],
        utf8("  \n"),
        `"empty.json" is not a release manifest (it is empty), ${tail}`,
      ],
      [
        "notes",
        [entry("/home/me/notes.txt")],
        utf8("buy milk"),
        `"notes.txt" is not a release manifest (it is not valid JSON), ${tail}`,
      ],
      [
        "another JSON file",
        [entry("/home/me/package.json")],
        utf8('{"componentId": "agent/demo", "name": "demo"}'),
        `"package.json" is not a release manifest (it needs a version), ${tail}`,
      ],
    ];
    for (const [what, entries, bytes, sentence] of cases) {
      bridge
        .answer("inspect_dropped_paths", entries)
        .answer("read_file_as_data_url", dataUrl(bytes ?? new Uint8Array()));
      const drop = await renderOnScreen();
      paste(release("typed"));
      drop(entries.map((e) => e.path));
      await waitFor(() => expect(byId("agents-install-error")?.textContent, what).toContain(sentence));
      expect((byId("agents-manifest") as HTMLTextAreaElement).value, what).toBe(release("typed"));
      expect(byId("agents-apply").textContent, what).toBe("Install typed");
      cleanup();
    }
  });

  it("is not taken while an install runs", async () => {
    bridge.answer("inspect_dropped_paths", [entry("/r.json")]);
    const drop = await renderOnScreen();
    paste(release("first"));
    fireEvent.click(byId("agents-apply"));
    await waitFor(() => expect(bridge.callsOf("agent_install")).toHaveLength(1));
    drop(["/r.json"]);
    await waitFor(() =>
      expect(byId("agents-install-error")?.textContent).toContain("An install is under way, so the dropped file"),
    );
    expect(bridge.callsOf("inspect_dropped_paths")).toEqual([]);
    expect((byId("agents-manifest") as HTMLTextAreaElement).value).toBe(release("first"));
  });
});

describe("roll back and uninstall", () => {
  const updated = { ...agent("demo", "2.0.0"), previousVersion: "1.0.0" };

  it("offers the roll back only with a previous version, then reads the list again", async () => {
    bridge.answer("component_list_installed", [updated, agent("solo")]).answer("component_rollback", {
      applied: true,
      version: "1.0.0",
      blocked: null,
      message: "demo rolled back to 1.0.0",
    });
    await renderView();
    expect(byId("agent-rollback-solo")).toBeNull();
    expect(byId("agent-rollback-demo").textContent).toBe("Roll back to 1.0.0");

    bridge.answer("component_list_installed", [agent("demo", "1.0.0"), agent("solo")]);
    fireEvent.click(byId("agent-rollback-demo"));
    await waitFor(() => expect(bridge.callsOf("component_rollback")).toEqual([{ agentId: "demo" }]));
    await waitFor(() => expect(document.querySelector('tr[data-agent="demo"] .version')?.textContent).toBe("1.0.0"));
    expect(byId("agents-notice").textContent).toBe("demo is back on version 1.0.0.");
    expect(byId("agent-rollback-demo")).toBeNull();
  });

  it("says when the data was not rolled back with the version", async () => {
    bridge.answer("component_list_installed", [updated]).answer("component_rollback", {
      applied: true,
      version: "1.0.0",
      blocked: null,
      message: "demo rolled back to 1.0.0; its data was not rolled back: there is no snapshot of it from 1.0.0",
    });
    await renderView();
    fireEvent.click(byId("agent-rollback-demo"));
    await waitFor(() =>
      expect(byId("agents-notice").textContent).toBe(
        "demo is back on version 1.0.0, but its data was not rolled back: no copy of it was kept from that version, " +
          "so it runs on the data the newer version left.",
      ),
    );
  });

  it("says which agent needs a reinstall because its environment was made for another Python", async () => {
    bridge.answer("component_list_installed", [
      agent("demo"),
      { ...agent("old"), needsReinstall: { venvPython: "3.11.2", runningPython: "3.12.1" } },
    ]);
    await renderView();
    await waitFor(() =>
      expect(byId("agent-reinstall-old").textContent).toBe(
        "old needs a reinstall: it was installed for Python 3.11.2, but the agent core now runs Python 3.12.1, so " +
          "it cannot start. Install it again to run it.",
      ),
    );
    expect(byId("agent-reinstall-demo")).toBeNull();
  });

  it("names each database that was not rolled back, and why", async () => {
    bridge.answer("component_list_installed", [updated]).answer("component_rollback", {
      applied: true,
      version: "1.0.0",
      blocked: null,
      message:
        "demo rolled back to 1.0.0; some of its data was not rolled back: blocked.sqlite3 (there is no snapshot of it " +
        "from 1.0.0); main.sqlite3 (restore a -> b: Is a directory (os error 21))",
    });
    await renderView();
    fireEvent.click(byId("agent-rollback-demo"));
    await waitFor(() =>
      expect(byId("agents-notice").textContent).toBe(
        "demo is back on version 1.0.0, but some of its data was not rolled back: blocked.sqlite3 (there is no " +
          "snapshot of it from 1.0.0); main.sqlite3 (restore a -> b: Is a directory (os error 21)).",
      ),
    );
  });

  it("says why a roll back failed", async () => {
    bridge
      .answer("component_list_installed", [updated])
      .fail("component_rollback", "previous version dir missing: /agents/demo/1.0.0");
    await renderView();
    fireEvent.click(byId("agent-rollback-demo"));
    await waitFor(() =>
      expect(byId("agents-error").textContent).toContain("Could not roll demo back to 1.0.0.Details"),
    );
  });

  it.each([
    ["keeps the data unless the box is ticked", false, "demo was removed; its data was kept."],
    ["deletes the data when the box is ticked", true, "demo and its data were removed."],
  ])("asks first, %s, then reads the list again", async (_name, tick, notice) => {
    bridge.answer("agent_uninstall", null);
    await renderView();
    fireEvent.click(byId("agent-uninstall-demo"));
    expect(bridge.callsOf("agent_uninstall")).toEqual([]);
    if (tick) fireEvent.click(byId("agent-uninstall-data-demo"));
    bridge.answer("component_list_installed", [agent("sales-agent")]);
    fireEvent.click(byId("agent-uninstall-confirm-demo"));
    await waitFor(() => expect(bridge.callsOf("agent_uninstall")).toEqual([{ agentId: "demo", deleteData: tick }]));
    await waitFor(() => expect(document.querySelector('tr[data-agent="demo"]')).toBeNull());
    expect(byId("agents-notice").textContent).toBe(notice);
  });

  it("sends nothing when the user keeps the agent, and says why an uninstall failed", async () => {
    bridge.fail("agent_uninstall", "rename /x/registry.json.tmp -> /x/registry.json");
    await renderView();
    fireEvent.click(byId("agent-uninstall-demo"));
    fireEvent.click(byId("agent-uninstall-cancel-demo"));
    expect(byId("agent-uninstall-confirm-demo")).toBeNull();
    expect(bridge.callsOf("agent_uninstall")).toEqual([]);

    fireEvent.click(byId("agent-uninstall-demo"));
    fireEvent.click(byId("agent-uninstall-confirm-demo"));
    await waitFor(() => expect(byId("agents-error").textContent).toContain("Could not uninstall demo.Details"));
  });
});
