// A connector's skill: install it from its folder (the skill's install.ps1), write its settings (NAME=value lines
// into the skill's .env) and clear them again. Placed once per connector type.
import { useState } from "react";
import { commands, type ConnectorType } from "../bridge";
import { e2eFocusLines, e2eLine } from "../e2e";
import { useCommand } from "../hooks";
import { parseEnvHints, skillSaveNotice } from "../state/skills";
import { ErrorLine } from "./ErrorLine";
import { NoteLine } from "./NoteLine";
import { TRANSIENT_NOTE_MS, useTransientLabel } from "./useTransientLabel";
import { failed } from "../state/failureText";

export function SkillActions({ connectorType }: { connectorType: ConnectorType }) {
  const id = (what: string) => `skill-${connectorType}-${what}`;
  const [folder, setFolder] = useState<string>(connectorType);
  const [editing, setEditing] = useState(false);
  const [settings, setSettings] = useState("");
  const [note, setNote] = useTransientLabel<string>(TRANSIENT_NOTE_MS);
  const command = useCommand();
  const { busy, error, setError } = command;

  // The work answers the note that says what was done.
  async function run(action: string, work: () => Promise<string>) {
    setNote(null);
    const done = await command.run(action, work);
    if (done !== undefined) setNote(done);
  }

  const install = () =>
    run("Could not install the skill", async () => {
      const done = await commands.installSkill(connectorType, folder);
      e2eLine("skill-installed", `${connectorType} ${done.skillDir}`);
      return `Installed from ${done.skillDir}.`;
    });

  function saveSettings() {
    const parsed = parseEnvHints(settings);
    if (!parsed.ok) {
      setError(failed(null, parsed.error));
      return;
    }
    void run("Could not save the skill settings", async () => {
      const done = await commands.syncSkillEnv(connectorType, folder, parsed.hints);
      setEditing(false);
      setSettings("");
      return `Saved ${done.writtenKeys.join(", ")} to ${done.envFile}; its other lines are as they were.`;
    });
  }

  const clear = () =>
    run("Could not clear the skill settings", async () => {
      const done = await commands.clearSkillEnv(connectorType, folder);
      if (done.removedKeys.length === 0) return "There were no settings of this connector to clear.";
      return `Cleared ${done.removedKeys.join(", ")}${done.envFileRemoved ? " (the settings file was removed)" : ""}.`;
    });

  return (
    <div className="skill-actions" aria-label={`${connectorType} skill`}>
      <div className="form-grid">
        <label htmlFor={id("folder")}>Skill folder</label>
        <input
          id={id("folder")}
          {...e2eFocusLines(id("folder"))}
          value={folder}
          onChange={(e) => setFolder(e.target.value)}
          placeholder="a folder inside the agent's skills folder"
        />
      </div>
      <div className="button-row">
        <button
          type="button"
          id={id("install")}
          {...e2eFocusLines(id("install"))}
          disabled={busy}
          onClick={() => void install()}
        >
          Install skill
        </button>
        <button type="button" id={id("settings")} disabled={busy} onClick={() => setEditing((v) => !v)}>
          Skill settings
        </button>
        <button type="button" id={id("clear")} disabled={busy} onClick={() => void clear()}>
          Clear skill settings
        </button>
      </div>
      {editing && (
        <div className="skill-settings">
          <textarea
            id={id("settings-text")}
            aria-label="Skill settings, NAME=value, one per line"
            value={settings}
            onChange={(e) => setSettings(e.target.value)}
            placeholder={"NAME=value, one per line"}
            rows={4}
          />
          <p className="note form-note wraps" id={id("settings-notice")}>
            {skillSaveNotice(connectorType, settings)} The values already there are not shown here.
          </p>
          <div className="button-row">
            <button type="button" id={id("settings-save")} disabled={busy} onClick={saveSettings}>
              Save settings
            </button>
          </div>
        </div>
      )}
      <NoteLine id={id("note")} text={note} />
      <ErrorLine id={id("error")} failure={error} onDismiss={() => setError(null)} />
    </div>
  );
}
