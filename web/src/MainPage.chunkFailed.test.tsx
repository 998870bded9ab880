// @vitest-environment jsdom
// A screen whose code cannot be loaded (the page's files damaged or missing) says so in one sentence in its place;
// the rest of the window works on.
import { render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Root } from "./Root";
import { byId, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

vi.mock("./components/Images", () => {
  throw new Error("Importing a module script failed.");
});

const { bridge } = withFakeBridge((b) =>
  mainPageAnswers(b).answer("component_list_installed", []).answer("sales_agent_bridge_get", null),
);

describe("a screen whose code did not load", () => {
  it("says so in one sentence, and the other screens are still shown", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Root path="/index.html" />);
    await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
    await showScreen("images");
    const said = byId("screen-images-failed");
    expect(said.getAttribute("role")).toBe("alert");
    expect(said.textContent).toBe("The Images screen could not be loaded.");
    // The engine's words go to the log.
    expect(errors.mock.calls.flat().join(" ")).toMatch(/the images screen's code did not load: .+/);

    const agents = await showScreen("agents");
    await waitFor(() => expect(byId("agents-empty")).toBeTruthy());
    expect(agents.hidden).toBe(false);
    expect(byId("screen-box-images").hidden).toBe(true);
    expect(byId("message-input")).toBeTruthy();
  });
});
