// "Open" and "Show in folder" for a file on this computer (an attachment, an export, a saved download). A failure
// shows beside the buttons, in plain words, until the next try.
import { useState } from "react";
import { commands, errorText } from "../bridge";

type Action = "open" | "reveal";

const LAUNCHER = /^Launcher .* failed with (.*)$/s;
const REVEAL = "reveal in dir: ";

// A failure of opening or revealing a file as a sentence for the user.
export function fileActionError(action: Action, name: string, error: string): string {
  const head = action === "open" ? `Could not open ${name}` : `Could not show ${name} in its folder`;
  const detail = error.startsWith(REVEAL) ? error.slice(REVEAL.length) : error;
  if (error.startsWith("File not found: ") || detail === "path doesn't exist") return `${head}: it is no longer there.`;
  if (detail === "cannot make an empty path absolute") return `${head}: no file is named.`;
  const launcher = LAUNCHER.exec(detail);
  if (launcher) return `${head}: no program could open it (${launcher[1]}).`;
  return `${head}: ${detail}`;
}

export function FileActions({ path, name }: { path: string; name: string }) {
  const [error, setError] = useState<string | null>(null);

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
          {error}
        </span>
      )}
    </span>
  );
}
