// @vitest-environment jsdom
// The onboarding card "Your assistant" against a fake bridge: the text goes to write_soul_md as written, the card
// says where SOUL.md went, failures are worded plainly and keep the text, and the card stays away once it has been
// saved or put away; in the chat it folds to one line once a message is sent.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { forgetSavedSoul, SOUL_CARD_KEY, SoulCard, soulErrorText } from "./SoulCard";
import { withFakeBridge } from "../test/bridgeFixture";
import { wholeText } from "../state/failureText";

const { bridge } = withFakeBridge();

beforeEach(() => {
  localStorage.clear();
  forgetSavedSoul();
});
const byId = (id: string) => document.getElementById(id) as HTMLElement & HTMLButtonElement & HTMLTextAreaElement;
const TEXT = "You are Pim, calm and brief.\nCall me Ada.\n";
const SOUL_PATH = "/home/ada/.tovik/SOUL.md";

function write(text: string) {
  fireEvent.change(byId("soul-text"), { target: { value: text } });
}

describe("the card Your assistant", () => {
  it("saves the text as written, says where it went, and is not shown again", async () => {
    bridge.answer("write_soul_md", SOUL_PATH);
    render(<SoulCard />);
    expect(screen.getByRole("region", { name: "Your assistant" })).toBeTruthy();
    expect(byId("soul-save").disabled).toBe(true); // nothing written yet
    write("   \n");
    expect(byId("soul-save").disabled).toBe(true);
    write(TEXT);
    fireEvent.click(byId("soul-save"));
    await waitFor(() => expect(byId("soul-saved")).toBeTruthy());
    expect(bridge.callsOf("write_soul_md")).toEqual([{ content: TEXT }]);
    // The folder it went to, named, and how to change it: no setting to look up.
    expect(byId("soul-saved").textContent).toBe(
      "Saved as SOUL.md in the folder /home/ada/.tovik, where the agent reads it. To change it, save a new text in " +
        "Settings, or edit or delete SOUL.md in that folder.",
    );
    expect(localStorage.getItem(SOUL_CARD_KEY)).toBe("written");

    fireEvent.click(byId("soul-dismiss"));
    expect(byId("soul-card")).toBeNull();
    cleanup();
    render(<SoulCard />);
    expect(byId("soul-card")).toBeNull();
  });

  it("is shown in the chat at one start only, and always in the settings", () => {
    render(<SoulCard place="chat" />);
    expect(byId("soul-card")).toBeTruthy();
    cleanup();
    render(<SoulCard place="chat" />);
    expect(byId("soul-card")).toBeNull();
    render(<SoulCard place="settings" />);
    expect(byId("soul-settings")).toBeTruthy();
    expect(byId("soul-dismiss")).toBeNull();
  });

  it("put away with Not now, stays away and writes nothing", () => {
    render(<SoulCard />);
    write(TEXT);
    fireEvent.click(byId("soul-dismiss"));
    expect(byId("soul-card")).toBeNull();
    expect(localStorage.getItem(SOUL_CARD_KEY)).toBe("dismissed");
    cleanup();
    render(<SoulCard />);
    expect(byId("soul-card")).toBeNull();
    expect(bridge.callsOf("write_soul_md")).toEqual([]);
  });

  it("keeps the text and the card after a failed save, and saves on the next try", async () => {
    bridge.fail("write_soul_md", "failed to create Tovik home: Permission denied (os error 13)");
    render(<SoulCard />);
    write(TEXT);
    fireEvent.click(byId("soul-save"));
    await waitFor(() => expect(byId("soul-error")).toBeTruthy());
    expect(byId("soul-error").querySelector(".failure-sentence")?.textContent).toBe(
      "The agent's home folder could not be created (Permission denied (os error 13)). Any earlier SOUL.md is " +
        "unchanged; your text is still here.",
    );
    expect(byId("soul-text").value).toBe(TEXT);
    expect(localStorage.getItem(SOUL_CARD_KEY)).toBe("shown");

    bridge.hold("write_soul_md");
    fireEvent.click(byId("soul-save"));
    expect(byId("soul-save").textContent).toBe("Saving…");
    expect(byId("soul-text").disabled).toBe(true);
    await act(() => bridge.take("write_soul_md").resolve(SOUL_PATH));
    expect(byId("soul-error")).toBeNull();
    expect(byId("soul-saved")).toBeTruthy();
  });

  it("words each failure of the native side", () => {
    const tail = ". Any earlier SOUL.md is unchanged; your text is still here.";
    const cases: Array<[string, string]> = [
      [
        "failed to create Tovik home: Not a directory (os error 20)",
        "The agent's home folder could not be created (Not a directory (os error 20))" + tail,
      ],
      [
        "failed to create temp SOUL.md: Is a directory (os error 21)",
        "SOUL.md could not be written in the agent's home folder (Is a directory (os error 21))" + tail,
      ],
      [
        "failed to write temp SOUL.md: No space left on device (os error 28)",
        "SOUL.md could not be written in full (No space left on device (os error 28))" + tail,
      ],
      [
        "failed to atomically replace SOUL.md: Directory not empty (os error 39)",
        "The earlier SOUL.md could not be replaced (Directory not empty (os error 39))" + tail,
      ],
      ["Command write_soul_md not found", "Could not save SOUL.md: Command write_soul_md not found"],
    ];
    for (const [native, shown] of cases) expect(wholeText(soulErrorText(native)), native).toBe(shown);
  });

  it("says before Save what it replaces, and shows the text saved in this run again", async () => {
    bridge.answer("write_soul_md", SOUL_PATH);
    // Nothing saved from this page as far as it knows.
    render(<SoulCard place="settings" />);
    expect(byId("soul-settings-replaces").textContent).toBe(
      "If a SOUL.md is already there, Save replaces it with this text.",
    );
    expect(byId("soul-settings-text").value).toBe("");
    fireEvent.change(byId("soul-settings-text"), { target: { value: TEXT } });
    fireEvent.click(byId("soul-settings-save"));
    await waitFor(() => expect(byId("soul-settings-saved")).toBeTruthy());
    cleanup();

    // The settings opened again in this run: the saved text, and what Save does to it.
    render(<SoulCard place="settings" />);
    expect(byId("soul-settings-text").value).toBe(TEXT);
    expect(byId("soul-settings-replaces").textContent).toBe(
      "This is the text saved in this run. Save replaces it with what is here now.",
    );
    cleanup();

    // At a later start the text is not read back: the card says that what was saved earlier is replaced.
    forgetSavedSoul();
    render(<SoulCard place="settings" />);
    expect(byId("soul-settings-text").value).toBe("");
    expect(byId("soul-settings-replaces").textContent).toBe(
      "A text saved earlier is replaced by this one. Tovik does not show the earlier text.",
    );
  });

  it("shows when the page's storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    render(<SoulCard />);
    expect(byId("soul-card")).toBeTruthy();
  });

  it("folds to one line in the chat once a message is sent, opens again, and folds at the next message", async () => {
    bridge.answer("write_soul_md", SOUL_PATH);
    const { rerender } = render(<SoulCard place="chat" sent={0} />);
    write(TEXT);
    expect(byId("soul-fold")).toBeNull();
    rerender(<SoulCard place="chat" sent={1} />);
    // Folded: the heading, a line, Open and Not now; the text typed is kept for when it opens.
    expect(byId("soul-text")).toBeNull();
    expect(byId("soul-card").classList.contains("folded")).toBe(true);
    expect(byId("soul-open").getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(byId("soul-open"));
    expect(byId("soul-text").value).toBe(TEXT);
    // Open, it stays open until the next message, or until folded again.
    rerender(<SoulCard place="chat" sent={1} />);
    expect(byId("soul-text")).toBeTruthy();
    fireEvent.click(byId("soul-save"));
    await waitFor(() => expect(byId("soul-saved")).toBeTruthy());
    rerender(<SoulCard place="chat" sent={2} />);
    expect(byId("soul-saved")).toBeNull();
    expect(byId("soul-card").textContent).toBe("Your assistantSaved as SOUL.md.OpenClose");
    fireEvent.click(byId("soul-open"));
    fireEvent.click(byId("soul-fold"));
    expect(byId("soul-card").classList.contains("folded")).toBe(true);
    // The settings' card never folds.
    render(<SoulCard place="settings" sent={3} />);
    expect(byId("soul-settings-text")).toBeTruthy();
    expect(document.querySelectorAll("#soul-settings button")).toHaveLength(1);
  });
});
