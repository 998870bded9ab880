// @vitest-environment jsdom
// "Open" and "Show in folder" against a fake bridge: the path goes out as it is, and the native side's failures
// show beside the file in plain words.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AnswerText } from "./AnswerText";
import { FileActions } from "./FileActions";
import { Images, IMAGES_STORE } from "./Images";
import { Root } from "../Root";
import { withFakeBridge } from "../test/bridgeFixture";
import { allowForWholePageRenders } from "../test/wholePage";

allowForWholePageRenders();

const { bridge } = withFakeBridge();

const PATH = "/home/ada/Documents/report final.md";

describe("FileActions", () => {
  it("opens the file and reveals it, with the path as it is", async () => {
    bridge.answer("shell_open_path", "").answer("shell_show_item_in_folder", null);
    render(<FileActions path={PATH} name="report final.md" />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    await waitFor(() => expect(bridge.callsOf("shell_show_item_in_folder")).toEqual([{ path: PATH }]));
    expect(bridge.callsOf("shell_open_path")).toEqual([{ path: PATH }]);
    expect(screen.queryByTestId("file-error")).toBeNull();
  });

  // shell_open_path answers its failure as text; reveal rejects. The native text is behind "Details".
  it.each<[string, "answer" | "fail", string, string]>([
    [
      "open a file that is gone",
      "answer",
      "File not found: " + PATH,
      `Could not open a.md because ${PATH} is no longer there: check that it was not moved or deleted, then try again.`,
    ],
    [
      "open with no program for it",
      "answer",
      "Launcher file:///x/a.md failed with No application is registered as handling this file",
      "Could not open a.md because no application on this desktop opens this kind of file: install one that does, " +
        "or open /x/a.md in another program.",
    ],
    [
      "reveal a file that is gone",
      "fail",
      "reveal in dir: path doesn't exist",
      "Could not show a.md in its folder because it is no longer there: check that it was not moved or deleted, " +
        "then try again.",
    ],
    [
      "reveal when the file manager fails",
      "fail",
      "reveal in dir: Launcher file:///x failed with Operation not supported",
      "Could not show a.md in its folder because the file manager did not start: install a file manager or choose " +
        "a default one in your desktop's settings, or open /x in one yourself.",
    ],
    [
      "reveal an empty path",
      "fail",
      "reveal in dir: cannot make an empty path absolute",
      "Could not show a.md in its folder because no file is named.",
    ],
    [
      "reveal with no opener",
      "fail",
      "reveal in dir: no opener is available",
      "No application opens folders on this desktop: install a file manager, then try again.",
    ],
  ])("shows a failure to %s beside the file, and clears it on the next try", async (_, how, native, shown) => {
    const cmd = how === "answer" ? "shell_open_path" : "shell_show_item_in_folder";
    if (how === "answer") bridge.answer(cmd, native);
    else bridge.fail(cmd, native);
    render(<FileActions path="/x/a.md" name="a.md" />);
    const button = screen.getByRole("button", { name: how === "answer" ? "Open" : "Show in folder" });
    fireEvent.click(button);
    const error = await screen.findByTestId("file-error");
    expect(error.textContent).toBe(shown + "Details");
    expect(within(screen.getByTestId("file-actions")).getByRole("alert")).toBe(error);
    fireEvent.click(within(error).getByText("Details"));
    expect(error.textContent).toContain(native);

    bridge.answer(cmd, how === "answer" ? "" : null);
    fireEvent.click(button);
    await waitFor(() => expect(screen.queryByTestId("file-error")).toBeNull());
  });
});

// Where the buttons are: each place that shows a file of this computer.
describe("local files", () => {
  it("a saved download can be opened where it was saved", async () => {
    bridge
      .answer("plugin:dialog|save", "/home/ada/r.pdf")
      .answer("download_media_to_path", null)
      .answer("shell_open_path", "");
    render(<AnswerText text="[r](https://example.org/r.pdf)" onOpenError={() => {}} />);
    expect(screen.queryByTestId("file-actions")).toBeNull();
    fireEvent.click(await screen.findByTestId("save-as"));
    const saved = await screen.findByTestId("saved-file");
    expect(saved.textContent).toContain("Saved to /home/ada/r.pdf");
    fireEvent.click(within(saved).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(bridge.callsOf("shell_open_path")).toEqual([{ path: "/home/ada/r.pdf" }]));
  });

  it("each image of the library can be shown in its folder", async () => {
    bridge
      .answer("plugin:store|get", (a: { path: string }) =>
        a.path === IMAGES_STORE ? [[{ path: "/cache/a.png", name: "a.png" }], true] : [null, false],
      )
      .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,AA==")
      .fail("shell_show_item_in_folder", "reveal in dir: path doesn't exist");
    render(<Images />);
    const item = (await screen.findAllByTestId("library-image"))[0];
    fireEvent.click(within(item).getByRole("button", { name: "Show in folder" }));
    expect((await within(item).findByTestId("file-error")).textContent).toBe(
      "Could not show a.png in its folder because it is no longer there: check that it was not moved or deleted, " +
        "then try again.Details",
    );
    expect(bridge.callsOf("shell_show_item_in_folder")).toEqual([{ path: "/cache/a.png" }]);
  });

  it("an attachment and an exported chat can be opened from the chat", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    bridge
      .answer("auth_get_user", null)
      .answer("acp_status", { kind: "ready", agentName: "a", agentVersion: "1" })
      .answer("gateway_status_cmd", { kind: "idle" })
      .answer("acp_new_session", "s1")
      .answer("plugin:dialog|open", ["/home/ada/notes.txt"])
      .answer("stage_file_path", {
        id: "f1",
        fileName: "notes.txt",
        mimeType: "text/plain",
        fileSize: 3,
        stagedPath: "/data/outbound/f1-notes.txt",
        preview: null,
      })
      .answer("plugin:dialog|save", "/home/ada/chat.md")
      .answer("write_export_file", null)
      .answer("shell_open_path", "")
      .hold("acp_prompt");
    render(<Root path="/index.html" />);
    await waitFor(() => expect((document.getElementById("session-new") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(document.getElementById("session-new")!);
    await waitFor(() => expect(document.getElementById("attach")).toHaveProperty("disabled", false));
    fireEvent.click(document.getElementById("attach")!);
    const attachment = await screen.findByTestId("attachment");
    fireEvent.click(within(attachment).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(bridge.callsOf("shell_open_path")).toEqual([{ path: "/data/outbound/f1-notes.txt" }]));

    fireEvent.click(document.getElementById("message-send")!);
    await waitFor(() => expect(document.getElementById("export-chat")).toHaveProperty("disabled", false));
    fireEvent.click(document.getElementById("export-chat")!);
    await waitFor(() => expect(document.getElementById("chat-exported")).toBeTruthy());
    const exported = document.getElementById("chat-exported")!;
    expect(exported.textContent).toContain("Exported to /home/ada/chat.md");
    fireEvent.click(within(exported).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(bridge.callsOf("shell_open_path")).toHaveLength(2));
    expect(bridge.callsOf("shell_open_path")[1]).toEqual({ path: "/home/ada/chat.md" });
  });
});
