// Files named in a chat answer: a media item of the sales agent's local server (its media route on port 39100)
// is cached on disk when pressed and dragged out of the window while the button stays down; it and any http(s)
// link to a file can be saved through the save picker.
import { useRef, useState, type ReactNode } from "react";
import { commands, errorText } from "../bridge";
import { FileActions } from "./FileActions";
import { InlineFailure } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

const MEDIA_ROUTE =
  /^https?:\/\/(?:127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\]):39100\/api\/(?:messages|group-messages)\/\+?\d+\/media(?:\?[^#\s]*)?(?:#\S*)?$/i;

// A media-route address of the sales agent's local server.
export function isMediaUrl(href: string | undefined): boolean {
  return !!href && MEDIA_ROUTE.test(href);
}

// Every media-route address in a text (a tool call's title, for one).
export function mediaUrlsIn(text: string): string[] {
  const found = text.match(/https?:\/\/\S+/gi) ?? [];
  return found.map((u) => u.replace(/[)\].,;'"]+$/, "")).filter(isMediaUrl);
}

// An http(s) address whose last path segment names a file (it has an extension).
export function isFileUrl(href: string | undefined): boolean {
  if (!href || !/^https?:/i.test(href)) return false;
  try {
    const last = new URL(href).pathname.split("/").pop() ?? "";
    return /\.[A-Za-z0-9]{1,8}$/.test(last);
  } catch {
    return false;
  }
}

// The name a saved or dragged file proposes: the last path segment of a file link, else "attachment".
export function proposedName(href: string): string {
  try {
    const last = decodeURIComponent(new URL(href).pathname.split("/").pop() ?? "");
    return isMediaUrl(href) || !last ? "attachment" : last;
  } catch {
    return "attachment";
  }
}

const SENTENCES: Record<string, string> = {
  invalid_media_url: "This is not an address of the sales agent's media",
  media_url_wrong_port: "This media is not served by the sales agent",
  media_url_not_loopback: "This media is not on this computer",
  invalid_media_route: "This address does not name a media file",
  invalid_media_query: "This media address carries parameters that are not allowed",
  media_too_large: "The file is larger than 512 MiB",
  empty_media: "The file is empty",
  media_size_mismatch: "The file arrived with another size than expected",
  invalid_cache_path: "The file could not be stored for dragging",
  commit_cache_failed: "The file could not be stored for dragging",
  invalid_cached_file: "The stored file is no longer there",
  native_drag_channel_closed: "The drag ended without an answer",
};

const PREFIXES: Array<[string, string]> = [
  ["download_failed:http_", "The server refused the file"],
  ["download_failed:", "The file could not be downloaded"],
  ["create_cache_failed:", "The file could not be stored for dragging"],
  ["create_cache_file_failed:", "The file could not be stored for dragging"],
  ["write_cache_failed:", "The file could not be stored for dragging"],
  ["cached_file_unavailable:", "The stored file is no longer there"],
  ["cache_unavailable:", "The stored file is no longer there"],
  ["schedule_drag_failed:", "The drag could not start"],
  ["native_drag_failed:", "The drag could not start"],
];

// A media command's failure as a sentence for the user; the detail after a code's colon follows it.
export function mediaErrorSentence(error: string): string {
  if (SENTENCES[error]) return SENTENCES[error];
  for (const [prefix, sentence] of PREFIXES) {
    if (error.startsWith(prefix)) {
      const detail = error.slice(
        prefix.startsWith("download_failed:http_") ? "download_failed:http_".length : prefix.length,
      );
      return detail ? `${sentence} (${detail})` : sentence;
    }
  }
  return error;
}

// "Save as…": the save picker, then the download to the chosen path; the saved file can then be opened or shown.
export function SaveAs({ url, onError }: { url: string; onError: (failure: Failed) => void }) {
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  async function save() {
    const path = await commands.pickSavePath({ title: "Save as", defaultPath: proposedName(url) });
    if (!path) return;
    setSaving(true);
    setSaved(null);
    try {
      await commands.downloadMediaToPath(url, path);
      setSaved(path);
    } catch (e) {
      onError(failed(`Could not save ${proposedName(url)}`, errorText(e)));
    } finally {
      setSaving(false);
    }
  }
  return (
    <>
      <button
        type="button"
        className="save-as"
        data-testid="save-as"
        disabled={saving}
        onClick={() => void save().catch((e: unknown) => onError(failed(null, errorText(e))))}
      >
        {saving ? "Saving…" : "Save as…"}
      </button>
      {saved && (
        <span className="saved-file" data-testid="saved-file">
          {" "}
          Saved to {saved} <FileActions path={saved} name={saved.split("/").pop() || saved} />
        </span>
      )}
    </>
  );
}

// A media item: pressing it caches the file, holding it drags the file out of the window.
export function MediaItem({ url, children }: { url: string; children?: ReactNode }) {
  const [error, setError] = useState<Failed | null>(null);
  const cached = useRef<Promise<string> | null>(null);
  const held = useRef(false);

  function cache(): Promise<string> {
    cached.current ??= commands.cacheMediaForDrag(url, proposedName(url), "").catch((e: unknown) => {
      cached.current = null;
      throw e;
    });
    return cached.current;
  }

  async function press() {
    held.current = true;
    setError(null);
    try {
      const path = await cache();
      if (held.current) await commands.startMediaDrag(path);
    } catch (e) {
      setError(failed(null, mediaErrorSentence(errorText(e))));
    } finally {
      held.current = false;
    }
  }

  return (
    <span className="media-item" data-testid="media-item" data-url={url}>
      <span
        className="media-handle"
        role="button"
        tabIndex={0}
        title="Hold to drag the file out"
        draggable={false}
        onDragStart={(ev) => ev.preventDefault()}
        onMouseDown={(ev) => {
          if (ev.button !== 0) return;
          ev.preventDefault();
          void press();
        }}
        onMouseUp={() => (held.current = false)}
        onMouseLeave={() => undefined}
      >
        {children ?? "Media file"}
      </span>
      <SaveAs url={url} onError={(e) => setError(e)} />
      {error && (
        <span className="media-error" role="alert" data-testid="media-error">
          <InlineFailure failure={error} />
        </span>
      )}
    </span>
  );
}
