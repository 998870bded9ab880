// @vitest-environment jsdom
// The settings that show and hide the pet and switch its click-through.
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { withFakeBridge } from "../test/bridgeFixture";
import { petShownEvent } from "./PetPush";
import { PetSettings } from "./PetSettings";

const { bridge } = withFakeBridge((b) =>
  b.answer("pet_overlay_open", null).answer("pet_overlay_close", null).answer("pet_overlay_set_click_through", null),
);

const box = (id: string) => document.getElementById(id) as HTMLInputElement;
const commands = () => bridge.calls.map((c) => ({ cmd: c.cmd, ...c.args }));

describe("the pet settings", () => {
  it("shows and hides the pet, and tells the chat when it was shown", async () => {
    const shown = vi.fn();
    window.addEventListener(petShownEvent, shown);
    render(<PetSettings />);
    expect(box("pet-show").checked).toBe(false);
    fireEvent.click(box("pet-show"));
    await waitFor(() => expect(box("pet-show").checked).toBe(true));
    expect(shown).toHaveBeenCalledTimes(1);
    fireEvent.click(box("pet-show"));
    await waitFor(() => expect(box("pet-show").checked).toBe(false));
    expect(shown).toHaveBeenCalledTimes(1);
    expect(commands()).toEqual([{ cmd: "pet_overlay_open" }, { cmd: "pet_overlay_close" }]);
    window.removeEventListener(petShownEvent, shown);
  });

  it("switches click-through on and off", async () => {
    render(<PetSettings />);
    fireEvent.click(box("pet-click-through"));
    await waitFor(() => expect(box("pet-click-through").checked).toBe(true));
    expect(document.getElementById("pet-click-through-note")).toBeTruthy();
    fireEvent.click(box("pet-click-through"));
    await waitFor(() => expect(box("pet-click-through").checked).toBe(false));
    expect(commands()).toEqual([
      { cmd: "pet_overlay_set_click_through", enabled: true },
      { cmd: "pet_overlay_set_click_through", enabled: false },
    ]);
  });

  it.each([
    ["pet-show", "pet_overlay_open", "Could not show the pet: window not found: pet-overlay"],
    [
      "pet-click-through",
      "pet_overlay_set_click_through",
      "Could not let clicks pass through the pet: event loop ended",
    ],
  ])("keeps %s as it was and says why when %s fails", async (id, cmd, text) => {
    bridge.fail(cmd, text.slice(text.indexOf(": ") + 2));
    render(<PetSettings />);
    fireEvent.click(box(id));
    // The native text is behind "Details"; the sentence says what failed.
    await waitFor(() =>
      expect(document.querySelector("#pet-error .failure-sentence")?.textContent).toBe(
        text.slice(0, text.indexOf(": ")) + ".",
      ),
    );
    expect(box(id).checked).toBe(false);
    expect(box(id).disabled).toBe(false);
  });

  it("takes no second change while one is under way", async () => {
    bridge.hold("pet_overlay_open");
    render(<PetSettings />);
    fireEvent.click(box("pet-show"));
    expect(box("pet-show").disabled).toBe(true);
    expect(box("pet-click-through").disabled).toBe(true);
    await act(() => bridge.take("pet_overlay_open").resolve(null));
    expect(box("pet-show").checked).toBe(true);
    expect(box("pet-show").disabled).toBe(false);
  });
});
