// @vitest-environment jsdom
// Media items and file links in chat answers against a fake bridge: caching on press, the drag while held,
// "Save as…" through the save picker, and the error codes as sentences.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AnswerText } from "./AnswerText";
import { isMediaUrl, mediaErrorSentence } from "./MediaLink";
import { withFakeBridge } from "../test/bridgeFixture";
import { wholeText } from "../state/failureText";

const MEDIA = "http://127.0.0.1:39100/api/messages/42/media?download=true";
const { bridge } = withFakeBridge();

describe("media items", () => {
  it("knows the media routes only", () => {
    const cases: Array<[string, boolean]> = [
      [MEDIA, true],
      ["http://[::1]:39100/api/group-messages/+7/media", true],
      ["http://localhost:39100/api/messages/1/media", false],
      ["http://127.0.0.1:8080/api/messages/1/media", false],
      ["http://127.0.0.1:39100/api/messages/1/media/", false],
      ["https://example.org/a.pdf", false],
    ];
    for (const [url, media] of cases) expect(isMediaUrl(url), url).toBe(media);
  });

  it("caches on press and drags while the button is held", async () => {
    bridge
      .answer("cache_sales_agent_media_for_drag", "/cache/run/abc/attachment")
      .answer("start_sales_agent_media_drag", "dropped");
    render(<AnswerText text={`See [the photo](${MEDIA})`} onOpenError={() => {}} />);
    const item = await screen.findByTestId("media-item");
    const handle = item.querySelector(".media-handle")!;
    const dragStart = new Event("dragstart", { bubbles: true, cancelable: true });
    handle.dispatchEvent(dragStart);
    expect(dragStart.defaultPrevented).toBe(true);
    fireEvent.mouseDown(handle, { button: 0 });
    await waitFor(() => expect(bridge.callsOf("start_sales_agent_media_drag")).toHaveLength(1));
    expect(bridge.callsOf("cache_sales_agent_media_for_drag")[0]).toMatchObject({ url: MEDIA, expectedSize: null });
    expect(bridge.callsOf("start_sales_agent_media_drag")[0]).toEqual({ cachedPath: "/cache/run/abc/attachment" });
  });

  it("shows a failure as a sentence", async () => {
    bridge.fail("cache_sales_agent_media_for_drag", "media_too_large");
    render(<AnswerText text={`[big](${MEDIA})`} onOpenError={() => {}} />);
    fireEvent.mouseDown((await screen.findByTestId("media-item")).querySelector(".media-handle")!, { button: 0 });
    expect((await screen.findByTestId("media-error")).textContent).toBe("The file is larger than 512 MiB");
    expect(bridge.callsOf("start_sales_agent_media_drag")).toHaveLength(0);
  });

  it("turns every code into a sentence", () => {
    const cases: Array<[string, string]> = [
      ["media_too_large", "The file is larger than 512 MiB"],
      ["empty_media", "The file is empty"],
      ["download_failed:http_404 Not Found", "The server refused the file (404 Not Found)"],
      ["download_failed:Connection refused", "The file could not be downloaded (Connection refused)"],
      ["invalid_cached_file", "The stored file is no longer there"],
      ["native_drag_failed:no pointer", "The drag could not start (no pointer)"],
    ];
    for (const [code, sentence] of cases) expect(mediaErrorSentence(code)).toBe(sentence);
  });
});

describe("Save as…", () => {
  it("offers the save picker for media and file links, and downloads to the chosen path", async () => {
    bridge.answer("plugin:dialog|save", "/home/u/report.pdf").answer("download_media_to_path", null);
    render(
      <AnswerText
        text={`[report](https://example.org/files/report.pdf) and [page](https://example.org/about)`}
        onOpenError={() => {}}
      />,
    );
    const buttons = await screen.findAllByTestId("save-as");
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]);
    await waitFor(() => expect(bridge.callsOf("download_media_to_path")).toHaveLength(1));
    expect(bridge.callsOf("plugin:dialog|save")[0]).toMatchObject({ options: { defaultPath: "report.pdf" } });
    expect(bridge.callsOf("download_media_to_path")[0]).toEqual({
      url: "https://example.org/files/report.pdf",
      destPath: "/home/u/report.pdf",
    });
  });

  it("reports a failed save", async () => {
    const errors: string[] = [];
    bridge.answer("plugin:dialog|save", "/x.pdf").fail("download_media_to_path", "download media: HTTP 404 Not Found");
    render(<AnswerText text="[r](https://example.org/r.pdf)" onOpenError={(e) => errors.push(wholeText(e))} />);
    fireEvent.click(await screen.findByTestId("save-as"));
    await waitFor(() => expect(errors).toEqual(["Could not save r.pdf: download media: HTTP 404 Not Found"]));
  });
});
