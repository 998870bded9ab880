// @vitest-environment jsdom
// A page loaded again because its web process ended says so in one sentence where no session is shown, until a
// session is open; a page loaded the ordinary way says nothing of the kind.
import { fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AcpStatus } from "../bridge";
import { pageEndedSentence } from "../pageEnded";
import { byId, withFakeBridge } from "../test/bridgeFixture";
import { Chat } from "./Chat";

const SID = "sess-1";
const ready: AcpStatus = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

withFakeBridge((b) => b.answer("acp_new_session", SID).answer("pet_overlay_push_state", null));

afterEach(() => {
  delete (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__;
});

describe("a page loaded again after its web process ended", () => {
  it.each([
    ["crashed", "The window's page stopped unexpectedly and was loaded again"],
    ["memory", "The window's page ran out of memory and was loaded again"],
  ])("says so (%s) beside the empty chat, and no more once a session is open", async (mark, start) => {
    (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__ = mark;
    render(<Chat agent={ready} />);
    const line = byId("chat-page-ended");
    expect(line.textContent).toBe(
      start + ": the sessions open before are no longer shown here, and an answer that was still coming was stopped.",
    );
    expect(byId("chat-empty").textContent).toBe("No session is open: open one to chat.");
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(document.getElementById("chat-page-ended")).toBeNull());
  });

  it("is not said after an ordinary load, nor for a mark the shell does not set", () => {
    render(<Chat agent={ready} />);
    expect(document.getElementById("chat-page-ended")).toBeNull();
    expect(pageEndedSentence(null)).toBeNull();
    (globalThis as { __TOVIK_PAGE_ENDED__?: unknown }).__TOVIK_PAGE_ENDED__ = "reload";
    render(<Chat agent={ready} />);
    expect(document.getElementById("chat-page-ended")).toBeNull();
  });
});
