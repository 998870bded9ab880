// @vitest-environment jsdom
// Every screen of the main window, the tray menu and the pet pass axe-core's checks: no violations. The chat is
// checked with a session holding an answer (headings, a link, code and its copy button) and the agent's question.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import axe from "axe-core";
import { describe, expect, it } from "vitest";
import type { PendingClarification } from "./bridge";
import { Root } from "./Root";
import { byId, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { update } from "./test/fakeBridge";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

const SID = "sess-1";
const pending: PendingClarification = {
  clarificationId: "clar-1",
  question: "Which colour?",
  choices: ["red", "blue"],
  allowFreeText: true,
  allowMultiple: false,
  questions: null,
};

const { bridge } = withFakeBridge((b) =>
  mainPageAnswers(b)
    .answer("sales_agent_bridge_get", {
      enabled: false,
      gatewayUrl: "",
      whatsappManaged: false,
      secretGenerated: false,
      localServerPort: 0,
    })
    .answer("component_list_installed", [])
    .answer("acp_status", { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" })
    .answer("acp_new_session", SID)
    .answer("pet_overlay_push_state", null)
    .answer("acp_session_status", {
      found: true,
      isRunning: true,
      queuedCount: 0,
      currentPromptText: "paint",
      pendingClarification: pending,
    })
    .answer("gateway_status_cmd", { kind: "running", port: 8642 })
    .answer("tray_menu_resize", null)
    .answer("tray_menu_action", null)
    .answer("hide_tray_menu", null)
    .answer("plugin:window|start_dragging", null),
);

// The rules jsdom cannot evaluate, as it lays nothing out and paints nothing: colour contrast (no computed colours
// over a rendered background; the page's own contrast test checks the palette) is left to the real engine.
const NOT_IN_JSDOM = { "color-contrast": { enabled: false } };

async function violations(): Promise<string[]> {
  const result = await axe.run(document.body, { rules: NOT_IN_JSDOM });
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} (${v.help})`));
}

describe("axe-core finds no violations", () => {
  it("on every screen of the main window", async () => {
    render(<Root path="/index.html" />);
    await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
    await waitFor(() => expect((byId("session-new") as HTMLButtonElement).disabled).toBe(false));
    // A chat with an answer and a question.
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true));
    await waitFor(() => expect(document.activeElement).toBe(byId("message-input")));
    bridge.hold("acp_prompt");
    fireEvent.change(byId("message-input"), { target: { value: "paint" } });
    fireEvent.click(byId("message-send"));
    const answer = "## Done\n\nThe **roof** is [red](https://example.com/red).\n\n```sh\nls\n```\n";
    act(() => bridge.emit("acp:session-update:" + SID, update("agent_message_chunk", { text: answer })));
    act(() => bridge.emit("acp:session-update:" + SID, update("clarification", { text: "Which colour?" })));
    await waitFor(() => expect(document.querySelector("[data-testid=clarification-question]")).not.toBeNull());
    for (const shown of ["chat", "images", "agents", "sales-agent", "settings"]) {
      await showScreen(shown);
      await act(async () => {});
      expect(await violations(), shown).toEqual([]);
      // One top-level heading on the screen shown.
      expect(byId("screen-box-" + shown).querySelectorAll("h1"), shown).toHaveLength(1);
    }
  });

  it.each([
    ["the tray menu", "/tray-menu"],
    ["the pet", "/pet-overlay"],
  ])("on %s", async (_, path) => {
    render(<Root path={path} />);
    await act(async () => {});
    expect(await violations()).toEqual([]);
  });
});
