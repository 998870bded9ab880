// @vitest-environment jsdom
// "main" and the tray against a fake bridge: the language setting, and what the window does when the tray asks it to
// show a path or to open the settings.
import { fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Root } from "../Root";
import { screenOfPath } from "../trayRequests";
import { byId, errorLine, mainPageAnswers, withFakeBridge } from "../test/bridgeFixture";
import { allowForWholePageRenders } from "../test/wholePage";

allowForWholePageRenders();

const { bridge, log, emit } = withFakeBridge((b) =>
  mainPageAnswers(b).answer("current_tray_language", "fr").answer("sync_tray_language", null),
);

const select = () => byId("tray-language") as HTMLSelectElement;

// The main window on its settings screen (or on the chat, where it opens).
async function renderMain(screen = "settings") {
  render(<Root path="/index.html" />);
  fireEvent.click(byId("screen-" + screen));
  if (screen === "settings") await waitFor(() => expect(select().value).toBe("fr"));
  await waitFor(() => expect(bridge.subscribed("tray:open-settings-dialog")).toBe(true));
}

describe("the language setting", () => {
  it("shows the current language and switches it, Arabic included", async () => {
    await renderMain();
    expect(Array.from(select().options).map((o) => o.textContent)).toEqual(["English", "中文", "Français", "العربية"]);
    fireEvent.change(select(), { target: { value: "ar" } });
    await waitFor(() => expect(bridge.callsOf("sync_tray_language")).toEqual([{ language: "ar" }]));
    await waitFor(() => expect(select().value).toBe("ar"));
    expect(select().disabled).toBe(false);
  });

  it("follows a language set elsewhere", async () => {
    await renderMain();
    await waitFor(() => expect(bridge.subscribed("tray:language-changed")).toBe(true));
    emit("tray:language-changed", "zh");
    expect(select().value).toBe("zh");
    expect(log).toContain("E2E language changed zh");
  });

  it.each([
    [
      "open ui settings store: Permission denied (os error 13)",
      "ar",
      "The language is in use now, but it will not be kept after a restart: the settings file could not be opened " +
        "(Permission denied (os error 13)).",
    ],
    [
      "save ui settings store: write ui-settings.json: No space left on device (os error 28)",
      "ar",
      "The language is in use now, but it will not be kept after a restart: the settings file could not be saved " +
        "(write ui-settings.json: No space left on device (os error 28)).",
    ],
    ["invalid args `language` for command `sync_tray_language`", "fr", "The language could not be changed."],
  ])("turns the failure %s into a sentence", async (failure, shown, sentence) => {
    bridge.fail("sync_tray_language", failure);
    await renderMain();
    fireEvent.change(select(), { target: { value: "ar" } });
    await waitFor(() => expect(errorLine("tray-language-error")).toBe(sentence));
    expect(select().value).toBe(shown);
  });

  it("says when the current language cannot be read, and still lets one be chosen", async () => {
    bridge.fail("current_tray_language", "Command current_tray_language not found");
    render(<Root path="/index.html" />);
    fireEvent.click(byId("screen-settings"));
    await waitFor(() => expect(errorLine("tray-language-error")).toBe("The language could not be read."));
    expect(select().disabled).toBe(false);
    fireEvent.change(select(), { target: { value: "zh" } });
    await waitFor(() => expect(select().value).toBe("zh"));
  });
});

describe("main and the tray", () => {
  it("maps the paths the tray names to screens", () => {
    expect(["/", "/chat", "/images", "/agents", "/nowhere", ""].map(screenOfPath)).toEqual([
      "chat",
      "chat",
      "images",
      "agents",
      null,
      null,
    ]);
  });

  it("shows the chat when the tray navigates to /, and says so for a path it does not have", async () => {
    bridge.answer("component_list_installed", []);
    await renderMain();
    fireEvent.click(byId("screen-agents"));
    expect(byId("screen-agents").getAttribute("aria-current")).toBe("true");
    emit("tray:navigate", "/");
    expect(byId("screen-chat").getAttribute("aria-current")).toBe("true");
    expect(byId("screen-agents").getAttribute("aria-current")).toBe("false");

    emit("tray:navigate", "/images");
    expect(byId("screen-images").getAttribute("aria-current")).toBe("true");
    emit("tray:navigate", "/nowhere");
    expect(byId("screen-images").getAttribute("aria-current")).toBe("true");
    expect(errorLine("tray-request-error")).toBe('The tray asked for "/nowhere", which this window does not show.');
  });

  it("opens the settings: the settings screen, from its top, with the language choice holding the keyboard", async () => {
    await renderMain("chat");
    expect((document.querySelector(".settings") as HTMLElement).hidden).toBe(true);
    emit("tray:open-settings-dialog", null);
    await waitFor(() => expect(document.activeElement).toBe(select()));
    expect(byId("screen-settings").getAttribute("aria-current")).toBe("true");
    expect((document.querySelector(".settings") as HTMLElement).scrollTop).toBe(0);
    expect(log).toContain("E2E settings opened tray-language");
  });
});
