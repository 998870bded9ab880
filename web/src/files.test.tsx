// @vitest-environment jsdom
// Files on the page against a fake bridge: dropped paths, image attachments, the chat export and the image library.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { DroppedPathEntry } from "./bridge";
import { Images, NOTHING_TO_PASTE } from "./components/Images";
import { Root } from "./Root";
import { nativeFailure, update } from "./test/fakeBridge";
import { byId, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders, showScreen } from "./test/wholePage";

allowForWholePageRenders();

const SID = "sess-1";
const { bridge, emit } = withFakeBridge((b) =>
  b
    .answer("auth_get_user", null)
    .answer("acp_status", { kind: "ready", agentName: "a", agentVersion: "1" })
    .answer("gateway_status_cmd", { kind: "idle" })
    .answer("acp_new_session", SID),
);

async function openSession() {
  render(<Root path="/index.html" />);
  await waitFor(() => expect(bridge.subscribed("window:file-drop")).toBe(true));
  await waitFor(() => expect((byId("session-new") as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(byId("session-new"));
  await waitFor(() => expect(byId("chat-log")).toBeTruthy());
}

const entry = (path: string, kind: DroppedPathEntry["kind"], mimeType: string | null = null): DroppedPathEntry => ({
  path,
  kind,
  fileName: kind === "missing" ? null : path.split("/").pop()!,
  mimeType,
  fileSize: kind === "file" ? 10 : null,
});

const stagedPng = {
  id: "u1",
  fileName: "shot.png",
  mimeType: "image/png",
  fileSize: 10,
  stagedPath: "/data/media/outbound/u1.png",
  preview: "data:image/png;base64,AAAA",
};

describe("dropped files", () => {
  it("stages dropped files by path, shows an image's thumbnail and refuses folders in plain words", async () => {
    bridge
      .answer("inspect_dropped_paths", (args: Record<string, unknown>) =>
        (args.paths as string[]).map((p) =>
          p.endsWith(".png")
            ? entry(p, "file", "image/png")
            : p.endsWith("gone")
              ? entry(p, "missing")
              : entry(p, "directory"),
        ),
      )
      .answer("stage_file_path", stagedPng)
      .answer("read_file_thumbnail_as_data_url", "data:image/webp;base64,VEhVTUI=")
      .answer("read_file_as_data_url", "data:image/png;base64,RlVMTA==");
    await openSession();
    emit("window:file-drop", { paths: ["/home/me/shot.png", "/home/me/Photos", "/home/me/gone"] });

    await waitFor(() => expect(screen.getAllByTestId("attachment")).toHaveLength(1));
    expect(bridge.callsOf("inspect_dropped_paths")).toEqual([
      { paths: ["/home/me/shot.png", "/home/me/Photos", "/home/me/gone"] },
    ]);
    expect(bridge.callsOf("stage_file_path")).toEqual([{ input: { path: "/home/me/shot.png" } }]);
    expect(byId("chat-error").textContent).toContain('"Photos" is a folder; only files can be attached.');
    expect(byId("chat-error").textContent).toContain('"gone" was not found.');

    // The thumbnail comes from the native cache; a click opens the full image.
    await waitFor(() =>
      expect(screen.getByTestId<HTMLImageElement>("thumbnail").src).toBe("data:image/webp;base64,VEhVTUI="),
    );
    expect(bridge.callsOf("read_file_thumbnail_as_data_url")).toEqual([{ path: stagedPng.stagedPath }]);
    fireEvent.click(screen.getByLabelText("Open shot.png"));
    await waitFor(() =>
      expect(screen.getByTestId<HTMLImageElement>("full-image").src).toBe("data:image/png;base64,RlVMTA=="),
    );
    expect(bridge.callsOf("read_file_as_data_url")).toEqual([{ path: stagedPng.stagedPath, mimeType: "image/png" }]);
  });

  it("keeps the staged preview when no thumbnail can be made", async () => {
    bridge
      .answer("inspect_dropped_paths", [entry("/p/shot.png", "file", "image/png")])
      .answer("stage_file_path", stagedPng)
      .fail("read_file_thumbnail_as_data_url", "decode image: invalid PNG image: bad");
    await openSession();
    emit("window:file-drop", { paths: ["/p/shot.png"] });
    await waitFor(() => expect(screen.getByTestId<HTMLImageElement>("thumbnail").src).toBe(stagedPng.preview));
  });
});

describe("export", () => {
  it("writes the session as Markdown to the path chosen in the save dialog", async () => {
    bridge
      .answer("acp_prompt", { stopReason: "end_turn" })
      .answer("plugin:dialog|save", "/home/me/chat.md")
      .answer("write_export_file", null);
    await openSession();
    fireEvent.change(byId("message-input"), { target: { value: "Hi" } });
    fireEvent.click(byId("message-send"));
    emit("acp:session-update:" + SID, update("agent_message_chunk", { text: "Hello" }));
    await waitFor(() => expect(screen.getByTestId("stop-reason")).toBeTruthy());

    fireEvent.click(byId("export-chat"));
    await waitFor(() => expect(bridge.callsOf("write_export_file")).toHaveLength(1));
    expect(bridge.callsOf("plugin:dialog|save")[0]).toMatchObject({ options: { title: "Export chat" } });
    expect(bridge.callsOf("write_export_file")[0]).toEqual({
      path: "/home/me/chat.md",
      content: "# Session 1\n\n## You\n\nHi\n\n## Agent\n\nHello\n",
    });
  });

  it("writes nothing when the dialog is cancelled and shows a failed write", async () => {
    bridge.answer("acp_prompt", { stopReason: "end_turn" }).answer("plugin:dialog|save", null);
    await openSession();
    fireEvent.change(byId("message-input"), { target: { value: "Hi" } });
    fireEvent.click(byId("message-send"));
    await waitFor(() => expect(screen.getByTestId("stop-reason")).toBeTruthy());
    fireEvent.click(byId("export-chat"));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|save")).toHaveLength(1));
    expect(bridge.callsOf("write_export_file")).toEqual([]);

    bridge
      .answer("plugin:dialog|save", "/nope/chat.md")
      .answer("write_export_file", () => nativeFailure("write file: No such file or directory (os error 2)"));
    fireEvent.click(byId("export-chat"));
    await waitFor(() =>
      expect(byId("chat-error").textContent).toContain(
        "Could not export the chat because a file or folder it needs is not there",
      ),
    );
  });
});

describe("images", () => {
  const STORE = "images.json";

  // listHeld: the list's reading waits until the test answers it.
  async function openImages(list: unknown = null, listHeld = false) {
    const store = new Map<string, unknown>(list ? [["images", list]] : []);
    bridge
      .answer("plugin:store|get", (a: Record<string, unknown>) => {
        expect(a.path).toBe(STORE);
        return store.has(a.key as string) ? [store.get(a.key as string), true] : [null, false];
      })
      .answer("plugin:store|set", (a: Record<string, unknown>) => {
        expect(a.path).toBe(STORE);
        store.set(a.key as string, a.value);
        return null;
      })
      .answer(
        "read_file_thumbnail_as_data_url",
        (a: Record<string, unknown>) => "data:image/webp;base64," + btoa(a.path as string),
      );
    // The window shows the library once its list has been read: a paste before then reaches the library alone.
    if (listHeld) {
      bridge.hold("plugin:store|get");
      render(<Images />);
    } else {
      render(<Root path="/index.html" />);
      await showScreen("images");
    }
    await waitFor(() => expect(bridge.callsOf("plugin:store|get")).toHaveLength(1));
    return store;
  }

  it("adds an image file as an upload, lists it with its thumbnail and deletes it once the user says yes", async () => {
    const store = await openImages();
    bridge
      .answer("plugin:dialog|open", ["/home/me/cat.png"])
      .answer("read_file_as_data_url", "data:application/octet-stream;base64,AQID")
      .answer("save_market_agent_upload", "/h/cache/images/market-agent/uploads/abc.png")
      .answer("delete_market_agent_image", null);
    fireEvent.click(byId("images-add"));
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    expect(bridge.callsOf("save_market_agent_upload")).toEqual([{ fileName: "cat.png", data: [1, 2, 3] }]);
    expect(store.get("images")).toEqual([{ path: "/h/cache/images/market-agent/uploads/abc.png", name: "cat.png" }]);
    await waitFor(() => expect(screen.getByTestId("library-thumbnail")).toBeTruthy());

    // Delete asks first, in the tile; "No" (which has the keyboard) keeps the image.
    fireEvent.click(screen.getByLabelText("Delete cat.png"));
    expect(document.activeElement).toBe(screen.getByLabelText("No, keep cat.png"));
    fireEvent.click(screen.getByLabelText("No, keep cat.png"));
    await act(async () => {});
    expect(bridge.callsOf("delete_market_agent_image")).toEqual([]);
    expect(screen.getAllByTestId("library-image")).toHaveLength(1);

    fireEvent.click(screen.getByLabelText("Delete cat.png"));
    fireEvent.click(screen.getByLabelText("Yes, delete cat.png"));
    await waitFor(() => expect(byId("images-empty")).toBeTruthy());
    expect(bridge.callsOf("delete_market_agent_image")).toEqual([
      { path: "/h/cache/images/market-agent/uploads/abc.png" },
    ]);
    expect(store.get("images")).toEqual([]);
  });

  // The question lies over the tile's buttons, which stay where they are (inert under it), so the tile does not
  // grow; Escape withdraws it as "No" does, and the keyboard goes back to Delete.
  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement!, { key: "Escape" })],
    ["No", () => fireEvent.click(screen.getByLabelText("No, keep a.png"))],
  ])("withdraws a tile's question with %s, the tile's buttons kept in place", async (_, withdraw) => {
    const path = "/h/cache/images/market-agent/uploads/a.png";
    await openImages([{ path, name: "a.png" }]);
    const tile = await screen.findByTestId("library-image");
    const row = tile.querySelector(".button-row")!;
    const buttons = () =>
      Array.from(row.querySelectorAll("button")).map((b) => b.getAttribute("aria-label") ?? b.textContent);
    const before = buttons();

    fireEvent.click(screen.getByLabelText("Delete a.png"));
    const question = within(tile).getByRole("group", { name: "Delete a.png?" });
    expect(question.classList.contains("tile-confirm")).toBe(true);
    expect(row.contains(question)).toBe(false);
    expect(buttons()).toEqual(before);
    expect(row.hasAttribute("inert")).toBe(true);
    expect(document.activeElement).toBe(screen.getByLabelText("No, keep a.png"));

    withdraw();
    expect(within(tile).queryByRole("group", { name: "Delete a.png?" })).toBeNull();
    expect(row.hasAttribute("inert")).toBe(false);
    expect(buttons()).toEqual(before);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("Delete a.png")));
    expect(bridge.callsOf("delete_market_agent_image")).toEqual([]);
  });

  it("moves a generated file in only after the confirmation", async () => {
    await openImages();
    let ok = false;
    bridge
      .answer("plugin:dialog|open", ["/tmp/out/render.png"])
      .answer("plugin:dialog|message", () => ok)
      .answer("save_market_agent_generated", "/h/generated/home/2025-01-01/render.png");
    fireEvent.click(byId("images-move"));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(bridge.callsOf("plugin:dialog|message")[0]).toMatchObject({ buttons: "OkCancel" });
    await act(async () => {});
    expect(bridge.callsOf("save_market_agent_generated")).toEqual([]);

    ok = true;
    fireEvent.click(byId("images-move"));
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    expect(bridge.callsOf("save_market_agent_generated")[0]).toMatchObject({
      feature: "home",
      index: 1,
      srcPath: "/tmp/out/render.png",
      fileName: "render.png",
    });
  });

  describe("a pasted picture", () => {
    const png = new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });
    const item = (types: string[]) => ({
      types,
      getType: (t: string) => Promise.resolve(t === "image/png" ? png : new Blob(["hi"])),
    });
    function clipboardHolds(read: () => Promise<unknown>) {
      Object.defineProperty(navigator, "clipboard", { value: { read }, configurable: true });
    }
    afterEach(() => {
      delete (navigator as { clipboard?: unknown }).clipboard;
    });
    const paste = (items: unknown[] = []) =>
      fireEvent.paste(document.body, { clipboardData: { items, types: items.length ? ["Files"] : [] } });

    it.each([
      [
        "carried by the paste event",
        [{ type: "image/png", getAsFile: () => png }],
        () => Promise.reject(new Error("not asked")),
      ],
      [
        "read from the clipboard when the event carries none",
        [],
        () => Promise.resolve([item(["text/plain", "image/png"])]),
      ],
    ])("is saved and listed when %s", async (_what, items, read) => {
      const store = await openImages();
      clipboardHolds(read);
      bridge.answer("save_market_agent_generated_data_url", "/h/generated/home/pasted.png");
      paste(items);
      await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
      const [saved] = bridge.callsOf("save_market_agent_generated_data_url");
      expect(saved).toMatchObject({ feature: "home", dataUrl: "data:image/png;base64,iVBORw==" });
      expect((saved as { fileName: string }).fileName).toMatch(
        /^Pasted picture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/,
      );
      expect(store.get("images")).toEqual([
        { path: "/h/generated/home/pasted.png", name: (saved as { fileName: string }).fileName },
      ]);
    });

    it("gives two pictures pasted at once names of their own", async () => {
      const store = await openImages();
      let n = 0;
      bridge.answer("save_market_agent_generated_data_url", () => `/h/generated/home/p${++n}.png`);
      const items = [{ type: "image/png", getAsFile: () => png }];
      paste(items);
      paste(items);
      await waitFor(() => expect(store.get("images")).toHaveLength(2));
      const names = bridge
        .callsOf("save_market_agent_generated_data_url")
        .map((c) => (c as { fileName: string }).fileName);
      expect(new Set(names).size).toBe(2);
      expect((store.get("images") as Array<{ name: string }>).map((i) => i.name).sort()).toEqual([...names].sort());
    });

    // Changes to the list that overlap: whatever their timing, every picture saved stays listed, in the page and in
    // the store file, and nothing deleted comes back.
    const pasteOne = () => paste([{ type: "image/png", getAsFile: () => png }]);
    // The names listed, in order, a pasted picture's as "pasted".
    const names = (list: unknown) =>
      (list as Array<{ name: string }>).map((i) => (i.name.startsWith("Pasted picture ") ? "pasted" : i.name)).sort();

    it("keeps three pictures pasted at once listed when the store's writes finish in the reverse order", async () => {
      const store = await openImages();
      let n = 0;
      bridge
        .answer("save_market_agent_generated_data_url", () => `/h/generated/home/p${++n}.png`)
        .hold("plugin:store|set");
      pasteOne();
      pasteOne();
      pasteOne();
      // The native side finishes the writes waiting at any moment last first; a write applies once it finishes.
      let written = 0;
      while (!(store.get("images") as unknown[] | undefined)?.length || written < 3) {
        await waitFor(() => expect(bridge.callsOf("plugin:store|set").length).toBeGreaterThan(written));
        const waiting = bridge.callsOf("plugin:store|set").slice(written);
        const calls = waiting.map(() => bridge.take("plugin:store|set"));
        for (let i = waiting.length - 1; i >= 0; i--) {
          store.set("images", waiting[i].value);
          await calls[i].resolve(null);
        }
        written += waiting.length;
        await act(async () => {});
        if (bridge.callsOf("plugin:store|set").length === written) break;
      }
      expect((store.get("images") as Array<{ path: string }>).map((i) => i.path).sort()).toEqual([
        "/h/generated/home/p1.png",
        "/h/generated/home/p2.png",
        "/h/generated/home/p3.png",
      ]);
      expect(screen.getAllByTestId("library-image")).toHaveLength(3);
    });

    it.each<[string, boolean, () => Promise<void>, string[]]>([
      [
        "a paste while an added file is being saved",
        false,
        async () => {
          bridge
            .answer("plugin:dialog|open", ["/home/me/cat.png"])
            .answer("read_file_as_data_url", "data:application/octet-stream;base64,AQID")
            .hold("save_market_agent_upload");
          fireEvent.click(byId("images-add"));
          await waitFor(() => expect(bridge.callsOf("save_market_agent_upload")).toHaveLength(1));
          pasteOne();
          await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(2));
          await act(() => bridge.take("save_market_agent_upload").resolve("/h/uploads/cat.png"));
        },
        ["a.png", "cat.png", "pasted"],
      ],
      [
        "a drop while a picture is being deleted",
        false,
        async () => {
          bridge
            .hold("delete_market_agent_image")
            .answer("inspect_dropped_paths", [entry("/home/me/dog.png", "file", "image/png")])
            .answer("read_file_as_data_url", "data:image/png;base64,AQID")
            .answer("save_market_agent_upload", "/h/uploads/dog.png");
          fireEvent.click(screen.getByLabelText("Delete a.png"));
          fireEvent.click(screen.getByLabelText("Yes, delete a.png"));
          await waitFor(() => expect(bridge.callsOf("delete_market_agent_image")).toHaveLength(1));
          emit("window:file-drop", { paths: ["/home/me/dog.png"] });
          await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(2));
          await act(() => bridge.take("delete_market_agent_image").resolve(null));
        },
        ["dog.png"],
      ],
      [
        "a paste before the list was read",
        true,
        async () => {
          pasteOne();
          await waitFor(() => expect(bridge.callsOf("save_market_agent_generated_data_url")).toHaveLength(1));
          await act(() =>
            bridge.take("plugin:store|get").resolve([[{ path: "/h/uploads/a.png", name: "a.png" }], true]),
          );
        },
        ["a.png", "pasted"],
      ],
    ])("loses nothing with %s", async (_, listHeld, overlap, listed) => {
      bridge.answer("save_market_agent_generated_data_url", "/h/generated/home/pasted.png");
      const store = await openImages(listHeld ? null : [{ path: "/h/uploads/a.png", name: "a.png" }], listHeld);
      if (!listHeld) await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
      await overlap();
      await waitFor(() => expect(names(store.get("images"))).toEqual(listed));
      const shown = screen.getAllByTestId("library-image").map((li) => li.querySelector(".image-name")!.textContent);
      expect(names(shown.map((name) => ({ name })))).toEqual(listed);
    });

    it("saves nothing for a text and says the clipboard holds nothing to take, or that it cannot be read", async () => {
      await openImages();
      let asked = 0;
      clipboardHolds(() => {
        asked++;
        return Promise.resolve([item(["text/plain"])]);
      });
      paste();
      await waitFor(() => expect(asked).toBe(1));
      await act(async () => {});
      expect(bridge.callsOf("save_market_agent_generated_data_url")).toEqual([]);
      await waitFor(() => expect(byId("images-error").textContent).toContain(NOTHING_TO_PASTE));

      clipboardHolds(() => Promise.reject(new DOMException("Not allowed", "NotAllowedError")));
      paste();
      await waitFor(() => expect(byId("images-error").textContent).toContain("Could not read the pasted picture"));
      expect(bridge.callsOf("save_market_agent_generated_data_url")).toEqual([]);
    });
  });

  it("shows the saved list and a failure in plain words", async () => {
    await openImages([{ path: "/h/uploads/a.png", name: "a.png" }]);
    await waitFor(() => expect(screen.getAllByTestId("library-image")).toHaveLength(1));
    bridge.answer("delete_market_agent_image", () => nativeFailure("image path is outside market-agent cache"));
    fireEvent.click(screen.getByLabelText("Delete a.png"));
    fireEvent.click(screen.getByLabelText("Yes, delete a.png"));
    await waitFor(() => expect(byId("images-error").textContent).toContain("Could not delete a.png.Details"));
    expect(screen.getAllByTestId("library-image")).toHaveLength(1);
  });
});
