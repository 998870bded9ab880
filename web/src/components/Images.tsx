// The image library: pictures kept in the native image cache, listed in a store file of their own. Add an image
// file, paste a picture, move a generated file in (after a confirmation, since the file moves), see the
// thumbnails, open an image with its program or show it in its folder, get a share link for it (uploaded to the backend's chat-share
// store) and delete images (after a yes in the tile itself).
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { isTextField } from "../contextMenu";
import { e2eFocusLines, e2eLine } from "../e2e";
import { commands, errorText } from "../bridge";
import { useDropTarget } from "../drops";
import { useFirstReads } from "../firstReads";
import { useAnswer, useCommand } from "../hooks";
import { useSignedIn } from "../nativeState";
import { backendFailureText } from "../state/backend";
import { isImage, planDrop } from "../state/files";
import { ImageList, imageTaskId, pastedPictureName, type LibraryImage } from "../state/images";
import { CopyButton } from "./DesktopActions";
import { ErrorLine } from "./ErrorLine";
import { FileActions } from "./FileActions";
import { failed, type Failed } from "../state/failureText";

export const IMAGES_STORE = "images.json";
const LIST_KEY = "images";

function baseName(path: string): string {
  const parts = path.split("/");
  return parts[parts.length - 1] || path;
}

function base64ToBytes(base64: string): number[] {
  const binary = atob(base64);
  const out = new Array<number>(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// The first picture the clipboard holds, asked of the clipboard itself: the web view gives a paste event the text and
// the files of the clipboard, but not a picture that another program copied. Asked while the paste lasts, as the
// engine hands the clipboard's contents to a page only during the user's own paste.
async function clipboardPicture(): Promise<Blob | null> {
  if (!navigator.clipboard?.read) return null;
  for (const item of await navigator.clipboard.read()) {
    const type = item.types.find((t) => t.startsWith("image/"));
    if (type) return item.getType(type);
  }
  return null;
}

// What Images says of a paste that holds no picture and no file.
export const NOTHING_TO_PASTE =
  "The clipboard holds nothing Images can take: copy a picture, or picture files, and paste again.";

// What Images says of a paste that names a list of files when neither the engine nor the clipboard gives a local
// file of it (files of another machine, say).
export const FILES_NOT_GIVEN =
  "The copied files could not be read from the clipboard: drop them on the window, or use Add image file.";

// The local files a paste holds as a list of addresses, as a file manager's Copy leaves them: text/uri-list, the
// desktop's own list ("copy" or "cut", then an address a line), or plain text that is nothing but file addresses.
// Empty when it holds none.
export function pastedFilePaths(data: Partial<Pick<DataTransfer, "getData">>): string[] {
  const get = (type: string) => data.getData?.(type) ?? "";
  const lists = [
    get("text/uri-list"),
    get("x-special/gnome-copied-files").replace(/^(copy|cut)\r?\n/, ""),
    get("text/plain"),
  ];
  for (const list of lists) {
    const lines = list
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter((l) => l !== "" && !l.startsWith("#"));
    if (lines.length === 0 || !lines.every((l) => /^file:\/\/[^?#]*$/i.test(l))) continue;
    const paths: string[] = [];
    for (const line of lines) {
      try {
        const url = new URL(line);
        if (url.hostname !== "" && url.hostname !== "localhost") continue;
        paths.push(decodeURIComponent(url.pathname));
      } catch {
        // not an address after all
      }
    }
    if (paths.length > 0) return paths;
  }
  return [];
}

function Thumb({ path }: { path: string }) {
  const { value: src, error } = useAnswer(path, () => commands.thumbnail(path));
  if (src) return <img className="thumb" src={src} alt="" data-testid="library-thumbnail" />;
  return <span className="thumb muted">{error !== null ? "no preview" : ""}</span>;
}

export function Images({ shown = true }: { shown?: boolean }) {
  const [images, setImages] = useState<LibraryImage[]>([]);
  // Every change to the list goes through its one owner: pastes and drops are not held back while another action
  // runs, and each is applied to the list as the one before left it.
  const [library] = useState(
    () =>
      new ImageList(
        () => commands.storeGet(IMAGES_STORE, LIST_KEY).then((v) => (Array.isArray(v) ? (v as LibraryImage[]) : [])),
        (list) => commands.storeSet(IMAGES_STORE, LIST_KEY, list),
        setImages,
      ),
  );
  const { busy, error, setError, run } = useCommand();
  // A share link is made by the account's service: offered to a signed-in user only.
  const signedOut = useSignedIn() === false;
  // The share link of each image uploaded in this visit, by its library path.
  const [links, setLinks] = useState<Readonly<Record<string, string>>>({});
  // The image whose deletion waits for the user's yes.
  const [confirming, setConfirming] = useState<string | null>(null);

  const listUnread = useEffectEvent((e: unknown) => setError(failed("Could not read the image list", errorText(e))));
  const firstRead = useFirstReads();
  useEffect(() => {
    const reading = library.load();
    firstRead(reading);
    reading.catch(listUnread);
  }, [library, firstRead]);

  // Each picture is listed as soon as it is saved: one that a later failure stops is not left out of the list.
  const added = (path: string, name: string) => library.change({ add: [{ path, name }] });

  const addFiles = () =>
    run("Could not add the image", async () => {
      for (const path of await commands.pickFiles("Add images")) {
        const url = await commands.readFileAsDataUrl(path, "application/octet-stream");
        const saved = await commands.saveImageUpload(baseName(path), base64ToBytes(url.slice(url.indexOf(",") + 1)));
        await added(saved, baseName(path));
      }
    });

  const moveGenerated = () =>
    run("Could not move the file in", async () => {
      for (const path of await commands.pickFiles("Move generated images in")) {
        const ok = await commands.confirm(
          `"${baseName(path)}" will be moved into the image library and will no longer be at ${path}.`,
          "Move file",
        );
        if (!ok) continue;
        const saved = await commands.saveGeneratedImage("home", imageTaskId(new Date()), 1, path, baseName(path));
        await added(saved, baseName(path));
      }
    });

  // Files dropped on the window while the library is shown: the pictures among them are added; the rest are named.
  const addDropped = (paths: string[]) =>
    run("Could not add the dropped image", async () => {
      const plan = planDrop(await commands.inspectDroppedPaths(paths));
      const refused = [...plan.refused];
      for (const file of plan.stage) {
        const name = file.fileName ?? baseName(file.path);
        if (!file.mimeType || !isImage(file.mimeType)) {
          refused.push(`"${name}" is not a picture; only pictures go into the image library.`);
          continue;
        }
        const url = await commands.readFileAsDataUrl(file.path, file.mimeType);
        const saved = await commands.saveImageUpload(name, base64ToBytes(url.slice(url.indexOf(",") + 1)));
        await added(saved, name);
      }
      if (refused.length > 0) setError(failed(null, refused.join(" ")));
    });
  useDropTarget((paths) => void addDropped(paths));

  const pasted = (dataUrl: string, at: Date, name: string) =>
    run("Could not save the pasted picture", async () => {
      const saved = await commands.saveRenderedImage("home", imageTaskId(at), name, dataUrl);
      await added(saved, name);
    });

  // The library's file is staged first, as the upload takes staged files; the backend answers where it keeps it.
  const share = (image: LibraryImage) =>
    run(`Could not share ${image.name}`, async () => {
      const staged = await commands.stageFilePath(image.path);
      let link: string;
      try {
        link = await commands.uploadImage(staged.stagedPath);
      } catch (e) {
        throw new Error(backendFailureText(errorText(e)), { cause: e });
      }
      setLinks((l) => ({ ...l, [image.path]: link }));
    });

  // Once an image is deleted, the keyboard goes to the tile that took its place (the one after it, else the one
  // before), or to "Add image file" when none is left: never to the page's body.
  const [focusTile, setFocusTile] = useState<string | null>(null);
  useEffect(() => {
    if (focusTile === null) return;
    const tile = Array.from(section.current?.querySelectorAll<HTMLElement>("li[data-path]") ?? []).find(
      (li) => li.dataset.path === focusTile,
    );
    (tile?.querySelector<HTMLElement>("button:not(:disabled)") ?? document.getElementById("images-add"))?.focus();
  }, [focusTile]);
  // A question withdrawn (No, or Escape) gives the keyboard back to the tile's Delete.
  const [withdrawn, setWithdrawn] = useState<{ path: string } | null>(null);
  function withdraw(path: string) {
    setConfirming(null);
    setWithdrawn({ path });
  }
  useEffect(() => {
    if (withdrawn === null) return;
    const tile = Array.from(section.current?.querySelectorAll<HTMLElement>("li[data-path]") ?? []).find(
      (li) => li.dataset.path === withdrawn.path,
    );
    tile?.querySelector<HTMLElement>("button[data-action='delete']")?.focus();
  }, [withdrawn]);
  const remove = (image: LibraryImage) =>
    run(`Could not delete ${image.name}`, async () => {
      await commands.deleteImage(image.path);
      const { before, after } = await library.change({ remove: image.path });
      const at = before.findIndex((i) => i.path === image.path);
      setFocusTile(after[Math.min(at, after.length - 1)]?.path ?? "");
    });

  // The names given to pasted pictures in this visit: a second paste may come before the first is in the list.
  const pastedNames = useRef(new Set<string>());
  function savePicture(picture: Blob) {
    const at = new Date();
    const name = pastedPictureName(
      at,
      picture.type,
      (n) => pastedNames.current.has(n) || library.current().some((i) => i.name === n),
    );
    pastedNames.current.add(name);
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") void pasted(reader.result, at, name);
    };
    reader.onerror = () => setError(failed("Could not save the pasted picture", "it could not be read"));
    reader.readAsDataURL(picture);
  }
  // The native side reads the clipboard's file list itself; copied files go first, then a picture.
  async function fromClipboard(fileList: boolean, asked: Promise<{ picture: Blob | null } | { failure: Failed }>) {
    let filesFailure: Failed | null = null;
    try {
      const paths = await commands.clipboardFilePaths();
      e2eLine("images-clipboard-files", String(paths.length));
      if (paths.length > 0) {
        await addDropped(paths);
        return;
      }
    } catch (e) {
      filesFailure = failed("Could not read the copied files", errorText(e));
    }
    const answer = await asked;
    if ("failure" in answer) setError(answer.failure);
    else if (answer.picture) savePicture(answer.picture);
    else setError(fileList ? (filesFailure ?? failed(null, FILES_NOT_GIVEN)) : failed(null, NOTHING_TO_PASTE));
  }
  // A paste while the library is shown, wherever the keyboard is but in a text field: the engine sends a paste that
  // no element's selection holds to the page's body, and the context menu's Paste (see contextMenu.ts) is such a one.
  // Answering "beforepaste" is what makes the engine offer a paste outside a text field at all.
  const section = useRef<HTMLElement>(null);
  const onPaste = useEffectEvent((ev: ClipboardEvent) => {
    const data = ev.clipboardData;
    // Files copied in a file manager: each picture among them is added, as a drop adds it, and the rest are named.
    const paths = data ? pastedFilePaths(data) : [];
    // For the end-to-end tests: what the engine gave the paste.
    e2eLine("images-paste", `${Array.from(data?.types ?? []).join(",")} paths ${paths.length}`);
    if (paths.length > 0) {
      ev.preventDefault();
      void addDropped(paths);
      return;
    }
    const pictures = Array.from(data?.items ?? [])
      .filter((i) => i.kind !== "string" && i.type.startsWith("image/"))
      .map((i) => i.getAsFile())
      .filter((f) => f !== null);
    if (pictures.length > 0) {
      ev.preventDefault();
      for (const picture of pictures) savePicture(picture);
      return;
    }
    const fileList = Array.from(data?.types ?? []).some((t) => t === "text/uri-list" || t === "Files");
    // Text only, a picture the event does not carry, or files copied in a file manager, whose list the engine names
    // but gives empty: the clipboard says which. The picture is asked for now, while the paste lasts.
    void fromClipboard(
      fileList,
      clipboardPicture().then(
        (picture) => ({ picture }),
        (e: unknown) => ({ failure: failed("Could not read the pasted picture", errorText(e)) }),
      ),
    );
  });
  useEffect(() => {
    const shownAndNotTyping = (ev: Event) =>
      section.current?.closest("[hidden]") === null && !isTextField(ev.target instanceof Element ? ev.target : null);
    const paste = (ev: ClipboardEvent) => shownAndNotTyping(ev) && onPaste(ev);
    const beforePaste = (ev: Event) => shownAndNotTyping(ev) && ev.preventDefault();
    document.addEventListener("paste", paste);
    document.addEventListener("beforepaste", beforePaste);
    return () => {
      document.removeEventListener("paste", paste);
      document.removeEventListener("beforepaste", beforePaste);
    };
  }, []);

  // Shown, the library takes the keyboard: Ctrl+V pastes into it and Tab starts at its first control.
  useEffect(() => {
    if (shown) section.current?.focus();
  }, [shown]);

  return (
    <section
      className="images"
      id="images-library"
      aria-label="Images"
      ref={section}
      tabIndex={-1}
      data-paste-target
      {...e2eFocusLines("images-library")}
    >
      <div className="row">
        <button type="button" id="images-add" disabled={busy} onClick={() => void addFiles()}>
          Add image file
        </button>
        <button type="button" id="images-move" disabled={busy} onClick={() => void moveGenerated()}>
          Move generated file in
        </button>
        <span className="muted">Paste a picture here to save it.</span>
      </div>
      <ErrorLine id="images-error" failure={error} onDismiss={() => setError(null)} />
      {signedOut && images.length > 0 && (
        <p className="muted" id="images-share-reason">
          Sign in to get share links: the service that keeps shared images needs your account.
        </p>
      )}
      {images.length === 0 ? (
        <p className="muted" id="images-empty">
          No images yet.
        </p>
      ) : (
        <ul id="images-list">
          {images.map((image) => (
            <li key={image.path} className="image-tile" data-testid="library-image" data-path={image.path}>
              <Thumb path={image.path} />
              <span className="image-name wraps">{image.name}</span>
              <div className="tile-actions">
                <div className="button-row" inert={confirming === image.path}>
                  <button
                    type="button"
                    aria-label={"Share " + image.name}
                    aria-describedby={signedOut ? "images-share-reason" : undefined}
                    disabled={busy || signedOut}
                    onClick={() => void share(image)}
                  >
                    Share link
                  </button>
                  <button
                    type="button"
                    aria-label={"Delete " + image.name}
                    data-action="delete"
                    disabled={busy}
                    onClick={() => setConfirming(image.path)}
                  >
                    Delete
                  </button>
                  <FileActions path={image.path} name={image.name} />
                </div>
                {/* The question lies over the tile's buttons, which keep their place: the tile keeps its size. */}
                {confirming === image.path && (
                  <span
                    className="confirm tile-confirm"
                    role="group"
                    aria-label={`Delete ${image.name}?`}
                    onKeyDown={(ev) => {
                      if (ev.key !== "Escape") return;
                      ev.preventDefault();
                      ev.stopPropagation();
                      withdraw(image.path);
                    }}
                  >
                    Delete?
                    <button
                      type="button"
                      aria-label={"Yes, delete " + image.name}
                      disabled={busy}
                      onClick={() => {
                        setConfirming(null);
                        void remove(image);
                      }}
                    >
                      Yes
                    </button>
                    <button
                      type="button"
                      aria-label={"No, keep " + image.name}
                      autoFocus
                      onClick={() => withdraw(image.path)}
                    >
                      No
                    </button>
                  </span>
                )}
              </div>
              {links[image.path] !== undefined && (
                <span className="share-link wraps" data-testid="share-link">
                  <code>{links[image.path]}</code>{" "}
                  <CopyButton
                    text={links[image.path]}
                    onError={(e) => setError(failed("Could not copy the link", e))}
                  />
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
