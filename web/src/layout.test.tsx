// @vitest-environment jsdom
// The main window's layout: the account, the agent and the gateway always in view beside the navigation, each
// screen with its own panels, and nothing that moves the page by itself.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Root } from "./Root";
import { byId, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

const { bridge, emit, log } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("plugin:app|version", "0.5.5")
    .answer("current_tray_language", "en")
    .answer("get_app_build_config", {
      env: "production",
      apiBaseUrl: "https://api.example.com",
      websiteUrl: "https://www.example.com",
      updateBaseUrl: "https://updates.example.com/",
      versionChannel: "stable",
      logDir: "/tmp/logs",
    })
    .answer("fetch_update_manifest", { version: "0.5.5", url: "https://updates.example.com/a.run", notes: "" }),
);

const regions = (within_: HTMLElement) =>
  within(within_)
    .queryAllByRole("region")
    .map((r) => r.getAttribute("aria-label"));

describe("the main window", () => {
  it("keeps the account, the agent and the gateway beside the navigation, and each screen's panels on it", async () => {
    render(<Root path="/index.html" />);
    const side = document.querySelector("aside.side") as HTMLElement;
    expect(regions(side)).toEqual(["Account", "Agent", "Gateway"]);
    expect(within(side).getAllByRole("button", { name: /^(Chat|Images|Agents|Sales agent|Settings)$/ })).toHaveLength(
      5,
    );
    // The navigation first, on its own; the statuses and their failures in the area below it, which scrolls by
    // itself (the end-to-end test e2e.test_layout measures that the navigation stays in the window).
    const nav = within(side).getByRole("navigation", { name: "Screens" });
    expect(side.firstElementChild).toBe(nav);
    expect(nav.nextElementSibling).toBe(byId("side-status"));
    expect(regions(byId("side-status"))).toEqual(["Account", "Agent", "Gateway"]);
    expect(nav.querySelectorAll("button")).toHaveLength(5);
    const main = document.querySelector("main.main") as HTMLElement;
    const cases: Array<[string, string[]]> = [
      ["screen-sales-agent", ["Sales agent"]],
      ["screen-settings", ["Language", "Your assistant", "Pet", "Connectors", "MCP servers", "Updates", "About"]],
    ];
    for (const [button, shown] of cases) {
      fireEvent.click(byId(button));
      await waitFor(() => expect(regions(main)).toEqual(expect.arrayContaining(shown)));
    }
    // Each heading of the settings once, and the version once (in About).
    const headings = Array.from(byId("screen-box-settings").querySelectorAll("h1, h2, h3"), (h) => h.textContent);
    expect(headings.filter((h, i) => headings.indexOf(h) !== i)).toEqual([]);
    const facts = Array.from(byId("screen-box-settings").querySelectorAll("dt"), (d) => d.textContent);
    expect(facts.filter((f) => f === "Version")).toHaveLength(1);
    // The bridge's switch is a setting; the sales agent's screen no longer holds it.
    expect(within(main).getByRole("group", { name: "WhatsApp CRM bridge" })).toBeTruthy();
    fireEvent.click(byId("screen-sales-agent"));
    await screen.findByRole("region", { name: "Sales agent" });
    expect(within(main).queryByRole("group", { name: "WhatsApp CRM bridge" })).toBeNull();
  });
});

describe("nothing moves the page by itself", () => {
  const scrolled: Element[] = [];
  beforeEach(() => {
    scrolled.length = 0;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it("at start, on an update check, and when the tray opens the settings", async () => {
    render(<Root path="/index.html" />);
    await waitFor(() => expect(bridge.subscribed("tray:open-settings-dialog")).toBe(true));
    await showScreen("settings");
    await waitFor(() => expect((byId("update-check") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(byId("update-check"));
    await waitFor(() => expect(bridge.callsOf("fetch_update_manifest")).toHaveLength(1));
    await act(async () => {});
    fireEvent.click(byId("screen-chat"));
    emit("tray:open-settings-dialog", null);
    await waitFor(() => expect(document.activeElement?.id).toBe("tray-language"));
    expect(log).toContain("E2E settings opened tray-language");
    expect(scrolled).toEqual([]);
    expect((document.querySelector("aside.side") as HTMLElement).scrollTop).toBe(0);
  });
});
