// @vitest-environment jsdom
// The Updates panel against a fake bridge: what it shows of the build, which update it offers, the download's
// progress, and what it asks of the native side for install and restart.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppUpdatePanel } from "./AppUpdatePanel";
import { byId, withFakeBridge } from "../test/bridgeFixture";

const config = {
  env: "uat",
  apiBaseUrl: "https://api",
  websiteUrl: "https://web",
  updateBaseUrl: "http://127.0.0.1:9/up/",
  versionChannel: "beta",
  logDir: "/logs",
};
const manifest = (version: string) =>
  JSON.stringify({ version, notes: "What is new.", url: `http://127.0.0.1:9/Tovik-${version}.bin` });

const { bridge } = withFakeBridge((b) =>
  b
    .answer("plugin:app|version", "0.5.5")
    .answer("get_app_build_config", config)
    .answer("fetch_update_manifest", manifest("0.6.0"))
    .hold("download_update_file")
    .answer("quit_and_install_update", null)
    .answer("restart_app", null),
);

async function renderPanel() {
  render(<AppUpdatePanel />);
  // The check waits for the running version and the build's settings.
  await waitFor(() => expect((byId("update-check") as HTMLButtonElement).disabled).toBe(false));
}

async function checkNow() {
  fireEvent.click(byId("update-check"));
  await waitFor(() => expect(bridge.callsOf("fetch_update_manifest")).toHaveLength(1));
}

describe("the Updates panel", () => {
  it("shows the environment and channel, and leaves the version to About", async () => {
    await renderPanel();
    expect(document.body.textContent).not.toContain("0.5.5");
    expect(byId("app-env").textContent).toBe("uat");
    expect(byId("app-channel").textContent).toBe("beta");
  });

  it("reads latest.json below the update base URL", async () => {
    await renderPanel();
    await checkNow();
    expect(bridge.callsOf("fetch_update_manifest")).toEqual([{ url: "http://127.0.0.1:9/up/latest.json" }]);
    await waitFor(() => expect(byId("update-status").textContent).toBe("Version 0.6.0 is available."));
  });

  // Every release other than the running one is offered: a withdrawn release is replaced by a lower one.
  it.each<[string, string, string, boolean]>([
    ["the same version", "0.5.5", "Tovik is up to date.", false],
    ["an older version", "0.5.4", "Version 0.5.4 is offered in place of this one (0.5.5), which is newer.", true],
    ["another build of the same version", "0.5.5+2", "Version 0.5.5+2 is available.", true],
  ])("for %s: %s", async (_name, version, status, offered) => {
    bridge.answer("fetch_update_manifest", manifest(version));
    await renderPanel();
    await checkNow();
    await waitFor(() => expect(byId("update-status").textContent).toBe(status));
    expect(byId("update-download") !== null).toBe(offered);
  });

  it.each([
    [
      "a failed fetch",
      () => bridge.fail("fetch_update_manifest", "fetch update manifest: HTTP 404 Not Found"),
      "Could not check for updates because the server answered 404 Not Found: try again later, and update Tovik if " +
        "it goes on.",
    ],
    [
      "a manifest that is not JSON",
      () => bridge.answer("fetch_update_manifest", "<html>"),
      "Could not check for updates because the update information on the server is not valid JSON: try again later.",
    ],
  ])("says so in plain words after %s", async (_name, arrange, text) => {
    arrange();
    await renderPanel();
    await checkNow();
    await waitFor(() => expect(byId("update-error").textContent).toContain(text));
    expect(byId("update-download")).toBeNull();
  });

  it("downloads with progress, then installs the answered file", async () => {
    await renderPanel();
    await checkNow();
    await waitFor(() => expect(byId("update-download")).not.toBeNull());
    fireEvent.click(byId("update-download"));
    await waitFor(() =>
      expect(bridge.callsOf("download_update_file")).toEqual([{ url: "http://127.0.0.1:9/Tovik-0.6.0.bin" }]),
    );
    expect(bridge.subscribed("update:download-progress")).toBe(true);

    act(() =>
      bridge.emit("update:download-progress", { transferred: 512, total: 2048, percent: 25, bytesPerSecond: 9 }),
    );
    expect(byId("update-progress").textContent).toContain("25% of 2.0 KB");
    act(() => bridge.emit("update:download-progress", { transferred: 4096, total: 0, percent: 0, bytesPerSecond: 9 }));
    expect(byId("update-progress").textContent).toContain("4.0 KB received");

    await bridge.take("download_update_file").resolve({ filePath: "/run/vantor-tovik/vantor-tovik-update/T.bin" });
    fireEvent.click(await screen.findByText("Install and restart"));
    await waitFor(() =>
      expect(bridge.callsOf("quit_and_install_update")).toEqual([
        { path: "/run/vantor-tovik/vantor-tovik-update/T.bin" },
      ]),
    );
  });

  it("keeps the offer and says why when the download or the install fails", async () => {
    bridge.fail("quit_and_install_update", "update installer not verified: /x");
    await renderPanel();
    await checkNow();
    fireEvent.click(await screen.findByText("Download"));
    await bridge.take("download_update_file").reject("verify update signature: signature does not match the file");
    await waitFor(() =>
      expect(byId("update-error").textContent).toContain(
        "Could not download the update because the downloaded file is not the one that was published (its " +
          "signature does not match): download the update again, and do not install the file by hand.",
      ),
    );
    fireEvent.click(byId("update-download"));
    await bridge.take("download_update_file").resolve({ filePath: "/x" });
    fireEvent.click(await screen.findByText("Install and restart"));
    await waitFor(() =>
      expect(byId("update-error").textContent).toContain(
        "Could not install the update because the downloaded file is not the one that was published (its " +
          "signature does not match): download the update again, and do not install the file by hand.",
      ),
    );
    expect(byId("update-install")).not.toBeNull();
  });

  it("restarts through restart_app", async () => {
    await renderPanel();
    fireEvent.click(byId("app-restart"));
    await waitFor(() => expect(bridge.callsOf("restart_app")).toEqual([{}]));
    expect(byId("update-status").textContent).toBe("Restarting…");
  });
});
