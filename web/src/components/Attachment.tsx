// An image attachment: its thumbnail from the native cache (the staged preview until it comes, or when it cannot
// be made), and the full image on a click.
import { useEffect, useRef, useState } from "react";
import { commands, errorText, type StagedFile } from "../bridge";
import { e2eLine } from "../e2e";
import { useAnswer } from "../hooks";
import { dialogKeys } from "./keyboard";
import { failed, type Failed } from "../state/failureText";

export function Attachment({ file, onError }: { file: StagedFile; onError: (failure: Failed) => void }) {
  const [full, setFull] = useState<string | null>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const viewer = useRef<HTMLDivElement>(null);
  // The open viewer holds the keyboard; once closed, the thumbnail that opened it has it back.
  const shown = full !== null;
  useEffect(() => {
    if (shown) viewer.current?.focus();
  }, [shown]);
  const close = () => {
    setFull(null);
    opener.current?.focus();
  };

  // The cache's thumbnail; the staged preview stands in when it cannot be made.
  const thumb = useAnswer(file.stagedPath, () => commands.thumbnail(file.stagedPath)).value;
  useEffect(() => {
    if (thumb !== null) e2eLine("thumbnail", file.fileName);
  }, [thumb, file.fileName]);

  async function openFull() {
    try {
      setFull(await commands.readFileAsDataUrl(file.stagedPath, file.mimeType));
    } catch (e) {
      onError(failed(`Could not open ${file.fileName}`, errorText(e)));
    }
  }

  const src = thumb ?? file.preview;
  return (
    <>
      <button
        type="button"
        className="thumb-button"
        ref={opener}
        aria-label={"Open " + file.fileName}
        onClick={() => void openFull()}
      >
        {src ? <img className="thumb" src={src} alt="" data-testid="thumbnail" /> : <span className="thumb" />}
      </button>
      {full && (
        <div
          className="viewer"
          role="dialog"
          aria-modal="true"
          aria-label={file.fileName}
          ref={viewer}
          tabIndex={-1}
          onClick={close}
          onKeyDown={(ev) => dialogKeys(ev, close)}
        >
          <img src={full} alt={file.fileName} data-testid="full-image" />
          <button type="button" className="viewer-close" id="viewer-close" aria-label="Close" onClick={close}>
            ×
          </button>
        </div>
      )}
    </>
  );
}
