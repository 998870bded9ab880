// @vitest-environment jsdom
// A failure line: a known native form shows as its sentence with the native text behind "Details", any other text
// shows as it is with nothing to open; what the caller puts beside it and the dismiss button stay. The sentence is
// always shown whole: "Details" is there for the native text only, never for a sentence longer than its line.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { detailsToggle, shownText } from "../test/shownText";
import { failed, wholeText, type Failed } from "../state/failureText";
import { ErrorLine, StatusFailure } from "./ErrorLine";

afterEach(cleanup);

const NO_OPENER = failed(
  "Could not open the data folder",
  "open data dir: Launcher file:///d failed with No application is registered as handling this file",
);
const NO_OPENER_TEXT = wholeText(NO_OPENER);
const NO_OPENER_SENTENCE = "No application opens folders on this desktop: install a file manager, or open /d in one.";
const line = () => screen.getByRole("alert");
const details = () => detailsToggle(line());
const isOpen = () => line().querySelector("details")?.open;

describe("a failure line", () => {
  it("shows a known form as its sentence and the native text on demand", () => {
    render(<ErrorLine id="x-error" failure={NO_OPENER} />);
    expect(line().id).toBe("x-error");
    expect(line().querySelector(".failure-sentence")?.textContent).toBe(NO_OPENER_SENTENCE);
    expect(shownText(line())).not.toContain("Launcher");
    expect(isOpen()).toBe(false);
    fireEvent.click(details()!);
    expect(isOpen()).toBe(true);
    expect(shownText(line())).toBe(NO_OPENER_SENTENCE + "Details" + NO_OPENER_TEXT);
    fireEvent.click(details()!);
    expect(shownText(line())).toBe(NO_OPENER_SENTENCE + "Details");
  });

  it("shows the caller's words for a native text it does not know, the native text behind Details", () => {
    const dismissed = vi.fn();
    render(
      <ErrorLine id="x-error" failure={failed("Could not cancel", "ACP client not running")} onDismiss={dismissed}>
        <button type="button">Retry</button>
      </ErrorLine>,
    );
    expect(shownText(line())).toBe("Could not cancel." + "Retry" + "Details" + "×");
    fireEvent.click(details()!);
    expect(shownText(line())).toBe("Could not cancel." + "Retry" + "Details" + "ACP client not running" + "×");
    fireEvent.click(within(line()).getByRole("button", { name: "Dismiss" }));
    expect(dismissed).toHaveBeenCalledOnce();
  });

  it("shows a sentence as it is, with nothing to open", () => {
    render(
      <ErrorLine id="x-error" failure={failed("Could not open a new session", "The agent exited (exit code 1).")} />,
    );
    expect(details()).toBeNull();
    expect(line().textContent).toBe("Could not open a new session: The agent exited (exit code 1).");
  });

  it("offers Details for the native text only, however long the sentence is for its line", () => {
    // A sentence wider than its box, as the engine would measure it: it wraps; nothing is hidden behind Details.
    const wide = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(5000);
    try {
      const long = "Could not open a new session: " + "The agent exited (exit code 1). ".repeat(20).trim();
      render(<ErrorLine id="x-error" failure={failed(null, long)} />);
      expect(details()).toBeNull();
      const sentence = line().querySelector(".failure-sentence")!;
      expect(sentence.textContent).toBe(long);
      expect(sentence.getAttribute("title")).toBeNull();
      cleanup();
      render(<ErrorLine id="x-error" failure={NO_OPENER} />);
      expect(details()).not.toBeNull();
    } finally {
      wide.mockRestore();
    }
  });

  it("tells the end-to-end tests where the sentence is, whether it fits its box, and what it reads", () => {
    const lines: string[] = [];
    const log = vi.spyOn(console, "log").mockImplementation((line: string) => void lines.push(line));
    const rect = vi
      .spyOn(HTMLElement.prototype, "getBoundingClientRect")
      .mockReturnValue({ left: 10.4, top: 20, right: 310, bottom: 60.6 } as DOMRect);
    const client = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(300);
    const scroll = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(300);
    try {
      render(<ErrorLine id="x-error" failure={NO_OPENER} />);
      scroll.mockReturnValue(301.5);
      render(<ErrorLine id="y-error" failure={failed(null, "Could not cancel.")} />);
      expect(lines.filter((l) => l.startsWith("E2E failure-box "))).toEqual([
        `E2E failure-box x-error 10 20 310 61 fits 1024x768 ${NO_OPENER_SENTENCE}`,
        "E2E failure-box y-error 10 20 310 61 overflows 1024x768 Could not cancel.",
      ]);
    } finally {
      for (const spy of [log, rect, client, scroll]) spy.mockRestore();
    }
  });

  it("shows nothing without a failure", () => {
    render(<ErrorLine id="x-error" failure={null} />);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("starts closed for the next failure in the same place", () => {
    let show: (f: Failed) => void = () => {};
    function Holder() {
      const [failure, setFailure] = useState(NO_OPENER);
      show = setFailure;
      return <ErrorLine id="x-error" failure={failure} />;
    }
    render(<Holder />);
    fireEvent.click(details()!);
    const other = failed("Sign-in failed", "Internal error: Google sign-in is not configured: no OAuth client id (X)");
    expect(isOpen()).toBe(true);
    act(() => show(other));
    expect(isOpen()).toBe(false);
    expect(shownText(line())).not.toContain("Internal error");
  });
});

describe("a status line's failure", () => {
  const core = "locate vantor-core: agent core folder not found at /c";
  it.each([
    [
      core,
      "The gateway could not start because the agent core folder /c does not exist: put the agent core there and " +
        "start the gateway again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's folder.Details",
    ],
    ["spawn gateway: Permission denied", "Failed to start.Details"],
  ])("%j reads %j", (message, shown) => {
    render(
      <p role="alert">
        <StatusFailure message={message} context="gateway" otherwise="Failed to start." />
      </p>,
    );
    expect(shownText(line())).toBe(shown);
  });
});

describe("a failure that sends the user to the log folder", () => {
  it("names the folder and opens it", async () => {
    const bridge = new FakeBridge()
      .answer("get_app_build_config", { logDir: "/home/ada/logs" })
      .answer("shell_open_path", "")
      .install();
    try {
      render(
        <p role="alert">
          <StatusFailure
            message="gateway did not become ready within 300s: connect failed: refused"
            context="gateway"
            otherwise="Failed."
          />
        </p>,
      );
      await screen.findByText(/gateway\.log in the log folder \/home\/ada\/logs says why/);
      fireEvent.click(within(line()).getByRole("button", { name: "Open the log folder" }));
      await waitFor(() => expect(bridge.callsOf("shell_open_path")).toEqual([{ path: "/home/ada/logs" }]));
      expect(line().querySelector(".failure-followup")).toBeNull();
    } finally {
      FakeBridge.uninstall();
    }
  });

  it("says whole, on a line of its own, why the log folder did not open", async () => {
    new FakeBridge()
      .answer("get_app_build_config", { logDir: "/home/ada/logs" })
      .answer(
        "shell_open_path",
        "Launcher file:///home/ada/logs failed with No application is registered as handling this file",
      )
      .install();
    try {
      render(
        <p role="alert" className="failure-line">
          <StatusFailure
            message="gateway did not become ready within 300s: connect failed: refused"
            context="gateway"
            otherwise="Failed."
          />
        </p>,
      );
      fireEvent.click(await within(line()).findByRole("button", { name: "Open the log folder" }));
      await waitFor(() => expect(line().querySelector(".failure-followup")).not.toBeNull());
      const followUp = line().querySelector(".failure-followup")!;
      expect(followUp.textContent).toBe(
        "No application opens folders on this desktop: install a file manager, or open /home/ada/logs in one.",
      );
      expect(followUp.textContent).not.toContain("Launcher");
      // The sentence it follows and the native text behind Details stay as they were.
      expect(isOpen()).toBe(false);
      expect(line().querySelector(".failure-sentence")?.textContent).toMatch(/^The gateway did not answer within 300/);
    } finally {
      FakeBridge.uninstall();
    }
  });
});
