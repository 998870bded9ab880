// Settings, "MCP servers" (Alt+M takes the keyboard to it): the Composio endpoint with its key, and the vision server's provider key, written into
// the agent's configuration; until the connectors screen carries them, the connectors' skill actions too.
import { useState } from "react";
import { commands } from "../bridge";
import { e2eFocusLines, e2eLine } from "../e2e";
import { useCommand } from "../hooks";
import { ErrorLine } from "./ErrorLine";
import { NoteLine } from "./NoteLine";
import { TRANSIENT_NOTE_MS, useTransientLabel } from "./useTransientLabel";

// What a key's field says once a key is stored: the key itself is never shown again.
const STORED_KEY = "saved; type a new key to replace it";

function ComposioEntry() {
  const [url, setUrl] = useState("");
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const [note, setNote] = useTransientLabel<string>(TRANSIENT_NOTE_MS);
  const { busy, error, setError, run } = useCommand();

  function save() {
    setNote(null);
    return run("Could not save the Composio server", async () => {
      await commands.setComposioMcp(url, key);
      // The key is not shown again: the field empties and only the address stays.
      setSaved(url.trim());
      setNote(`Saved for ${url.trim()}.`);
      setKey("");
      e2eLine("composio-saved", url.trim());
    });
  }

  return (
    <fieldset className="form-fieldset">
      <legend>Composio</legend>
      <div className="form-grid">
        <label htmlFor="composio-url">Server address</label>
        <input
          id="composio-url"
          accessKey="m"
          {...e2eFocusLines("composio-url")}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          placeholder="https://"
        />
        <label htmlFor="composio-key">API key</label>
        <input
          id="composio-key"
          {...e2eFocusLines("composio-key")}
          type="password"
          autoComplete="off"
          value={key}
          onChange={(e) => setKey(e.target.value)}
          placeholder={saved ? STORED_KEY : ""}
        />
        <div className="button-row">
          <button
            type="button"
            id="composio-save"
            {...e2eFocusLines("composio-save")}
            disabled={busy}
            onClick={() => void save()}
          >
            Save
          </button>
        </div>
      </div>
      <NoteLine id="composio-note" text={note} />
      <ErrorLine id="composio-error" failure={error} onDismiss={() => setError(null)} />
    </fieldset>
  );
}

function VisionEntry() {
  const [key, setKey] = useState("");
  const [host, setHost] = useState("");
  const [saved, setSaved] = useTransientLabel<true>();
  // Whether a key was saved from this field. The native side answers no reading of the agent's configuration, so a
  // key written at sign-in or at an earlier start is not known here.
  const [stored, setStored] = useState(false);
  const { busy, error, setError, run } = useCommand();

  function save() {
    setSaved(null);
    return run("Could not save the image server", async () => {
      await commands.ensureVisionMcp(key, host.trim() === "" ? null : host.trim());
      // The key is not shown again: the field empties and says that a key is stored.
      setSaved(true);
      setStored(true);
      setKey("");
    });
  }

  return (
    <fieldset className="form-fieldset">
      <legend>Image understanding</legend>
      <div className="form-grid">
        <label htmlFor="vision-key">API key</label>
        <input
          id="vision-key"
          {...e2eFocusLines("vision-key")}
          type="password"
          autoComplete="off"
          value={key}
          onChange={(e) => setKey(e.target.value)}
          placeholder={stored ? STORED_KEY : ""}
        />
        <label htmlFor="vision-host">API host (optional)</label>
        <input
          id="vision-host"
          {...e2eFocusLines("vision-host")}
          value={host}
          onChange={(e) => setHost(e.target.value)}
          placeholder="the default"
        />
        <div className="button-row">
          <button type="button" id="vision-save" disabled={busy || key.trim() === ""} onClick={() => void save()}>
            Save
          </button>
        </div>
      </div>
      <NoteLine id="vision-note" text={saved ? "Saved." : null} />
      <ErrorLine id="vision-error" failure={error} onDismiss={() => setError(null)} />
    </fieldset>
  );
}

export function McpServersSection() {
  return (
    <section className="panel mcp-servers" aria-label="MCP servers">
      <h2>MCP servers</h2>
      <ComposioEntry />
      <VisionEntry />
    </section>
  );
}
