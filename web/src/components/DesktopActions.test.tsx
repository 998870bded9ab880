// @vitest-environment jsdom
// The copy and sound-settings buttons against a fake bridge.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { CopyButton, isMicrophoneError, SoundSettingsButton } from "./DesktopActions";
import { dictationErrorText } from "../state/dictation";
import { withFakeBridge } from "../test/bridgeFixture";
import { wholeText } from "../state/failureText";

const { bridge } = withFakeBridge();
let errors: string[];

beforeEach(() => {
  errors = [];
});
describe("CopyButton", () => {
  it("copies the text as it is and says so", async () => {
    bridge.answer("write_clipboard", null);
    render(<CopyButton text={"line one\nline two"} onError={(e) => errors.push(e)} />);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: "line one\nline two" }]);
    expect(errors).toEqual([]);
  });

  it("shows the native failure and stays ready to copy", async () => {
    bridge.fail("write_clipboard", "clipboard set_text failed: Unknown error while interacting with the clipboard");
    render(<CopyButton text="x" onError={(e) => errors.push(e)} />);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(errors).toHaveLength(1));
    expect(errors[0]).toBe("clipboard set_text failed: Unknown error while interacting with the clipboard");
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});

describe("SoundSettingsButton", () => {
  it("is offered for the microphone's own errors only", () => {
    const cases: Array<[unknown, boolean]> = [
      [Object.assign(new Error("denied"), { name: "NotAllowedError" }), true],
      [Object.assign(new Error("none"), { name: "NotFoundError" }), true],
      [Object.assign(new Error("busy"), { name: "NotReadableError" }), true],
      ["voice network unavailable", false],
    ];
    for (const [error, offered] of cases) expect(isMicrophoneError(dictationErrorText(error))).toBe(offered);
  });

  it("opens the settings, and shows why when none could be opened", async () => {
    bridge.answer("shell_open_microphone_settings", null);
    render(<SoundSettingsButton onError={(e) => errors.push(wholeText(e))} />);
    fireEvent.click(screen.getByRole("button", { name: "Open sound settings" }));
    await act(() => Promise.resolve());
    expect(bridge.callsOf("shell_open_microphone_settings")).toHaveLength(1);
    expect(errors).toEqual([]);

    bridge.fail("shell_open_microphone_settings", "open microphone settings: no sound settings program is installed");
    fireEvent.click(screen.getByRole("button", { name: "Open sound settings" }));
    await waitFor(() => expect(errors).toEqual(["open microphone settings: no sound settings program is installed"]));
  });
});
