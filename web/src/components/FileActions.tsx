// "Open" and "Show in folder" for a file on this computer (an attachment, an export, a saved download). A failure
// shows beside the buttons as the failure table words it, until the next try.
import { useState } from "react";
import { commands, errorText } from "../bridge";
import { InlineFailure } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

type Action = "open" | "reveal";

// A failure of opening or revealing a file: what failed, and the native text, for the failure table to word.
export function fileActionError(action: Action, name: string, error: string): Failed {
  return failed(action === "open" ? `Could not open ${name}` : `Could not show ${name} in its folder`, error);
}

export function FileActions({ path, name }: { path: string; name: string }) {
  const [error, setError] = useState<Failed | null>(null);

  async function run(action: Action) {
    setError(null);
    try {
      if (action === "open") await commands.openPath(path);
      else await commands.showInFolder(path);
    } catch (e) {
      setError(fileActionError(action, name, errorText(e)));
    }
  }

  return (
    <span className="file-actions" data-testid="file-actions" data-path={path}>
      <button type="button" className="link" title={"Open " + path} onClick={() => void run("open")}>
        Open
      </button>
      <button
        type="button"
        className="link"
        title={"Show " + path + " in its folder"}
        onClick={() => void run("reveal")}
      >
        Show in folder
      </button>
      {error && (
        <span className="file-error error" role="alert" data-testid="file-error">
          <InlineFailure failure={error} />
        </span>
      )}
    </span>
  );
}
