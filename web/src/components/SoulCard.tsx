// The onboarding card "Your assistant": the user writes who the assistant is, and "Save" stores it as SOUL.md in
// the agent's home folder, where the agent reads it. The card shows in the chat screen at one start only (until it is
// saved or put away then; this page remembers it in its local storage), folded to one line once the user has sent a
// message, so that it does not take the chat's room; it is always in the settings.
import { useEffect, useState } from "react";
import { commands, errorText } from "../bridge";
import { e2eLine } from "../e2e";
import { ErrorLine } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

export const SOUL_CARD_KEY = "tovik.onboarding.soul";

// What the card says once the text is saved: the folder SOUL.md is in (the native side answers the file's path), and
// how to change it.
export function savedNote(path: string, inSettings: boolean): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const folder = cut > 0 ? path.slice(0, cut) : path;
  return (
    `Saved as SOUL.md in the folder ${folder}, where the agent reads it. To change it, save a new text ` +
    `${inSettings ? "here" : "in Settings"}, or edit or delete SOUL.md in that folder.`
  );
}

type Remembered = "written" | "dismissed" | "shown";

function remembered(): Remembered | null {
  try {
    const v = localStorage.getItem(SOUL_CARD_KEY);
    return v === "written" || v === "dismissed" || v === "shown" ? v : null;
  } catch {
    return null;
  }
}

function remember(v: Remembered) {
  try {
    localStorage.setItem(SOUL_CARD_KEY, v);
  } catch {
    // Without storage the card shows again at the next start; nothing else is lost.
  }
}

const FAILURES: Array<[string, string]> = [
  ["failed to create Tovik home: ", "The agent's home folder could not be created"],
  ["failed to create temp SOUL.md: ", "SOUL.md could not be written in the agent's home folder"],
  ["failed to write temp SOUL.md: ", "SOUL.md could not be written in full"],
  ["failed to atomically replace SOUL.md: ", "The earlier SOUL.md could not be replaced"],
];

// A failed save in plain words; the earlier SOUL.md is never half-written, so the sentence says it is unchanged.
// Any other native text goes to the failure table behind the page's own words.
export function soulErrorText(error: string): Failed {
  for (const [prefix, sentence] of FAILURES)
    if (error.startsWith(prefix)) {
      const detail = error.slice(prefix.length);
      return failed(
        null,
        `${sentence}${detail ? ` (${detail})` : ""}. Any earlier SOUL.md is unchanged; your text is still here.`,
      );
    }
  return failed("Could not save SOUL.md", error);
}

// The text this page saved as SOUL.md in this run, for both cards: nothing reads SOUL.md back, so what is shown is
// what was saved here.
let savedThisRun: string | null = null;

// For tests: the page as at a new start.
export function forgetSavedSoul() {
  savedThisRun = null;
}

// What Save does to what is already saved, said before Save.
function replaceNotice(savedBefore: boolean): string {
  if (savedThisRun !== null) return "This is the text saved in this run. Save replaces it with what is here now.";
  if (savedBefore) return "A text saved earlier is replaced by this one. Tovik does not show the earlier text.";
  return "If a SOUL.md is already there, Save replaces it with this text.";
}

// place: the chat screen (until saved once or put away) or the settings (always, to write it again).
// sent: how many messages the user has sent in the chat; the chat's card is folded to one line from the first one on,
// and the user opens it again from there (the next message folds it again).
export function SoulCard({ place = "chat", sent = 0 }: { place?: "chat" | "settings"; sent?: number }) {
  const inSettings = place === "settings";
  // The chat's card stays mounted (hidden) while the settings show theirs: the ids differ.
  const idPrefix = inSettings ? "soul-settings-" : "soul-";
  const [shown, setShown] = useState(() => inSettings || remembered() === null);
  // Shown in the chat once: the next start leaves it to the settings.
  useEffect(() => {
    if (!inSettings && shown && remembered() === null) remember("shown");
  }, [inSettings, shown]);
  const [text, setText] = useState(() => savedThisRun ?? "");
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<Failed | null>(null);
  // The count of messages sent when the user last opened the folded card: the card stays open until the next one.
  const [openedAt, setOpenedAt] = useState<number | null>(null);

  if (!shown) return null;
  const folded = !inSettings && sent > 0 && openedAt !== sent;

  async function save() {
    setSaving(true);
    setError(null);
    try {
      const path = await commands.writeSoulMd(text);
      savedThisRun = text;
      remember("written");
      setSaved(path);
      e2eLine("soul", "written");
    } catch (e) {
      setError(soulErrorText(errorText(e)));
    } finally {
      setSaving(false);
    }
  }

  function dismiss() {
    if (saved === null) remember("dismissed");
    setShown(false);
  }

  if (folded)
    return (
      <section className="soul-card folded" id="soul-card" aria-label="Your assistant">
        <h2>Your assistant</h2>
        <span className="muted">
          {saved !== null ? "Saved as SOUL.md." : "Who your assistant is, saved as SOUL.md."}
        </span>
        <button type="button" className="link" id="soul-open" aria-expanded={false} onClick={() => setOpenedAt(sent)}>
          Open
        </button>
        <button type="button" className="link" id="soul-dismiss" onClick={dismiss}>
          {saved !== null ? "Close" : "Not now"}
        </button>
      </section>
    );

  // The chat's card, once saved, only says where the text went; the settings' card stays open for another text.
  const editing = saved === null || inSettings;
  return (
    <section
      className={inSettings ? "panel" : "soul-card"}
      id={inSettings ? "soul-settings" : "soul-card"}
      aria-label="Your assistant"
    >
      <h2>Your assistant</h2>
      {editing && (
        <>
          <p className="muted">
            Say who your assistant is: its name, its manner, what it should know about you. It is saved as SOUL.md for
            the agent.
          </p>
          <textarea
            id={idPrefix + "text"}
            aria-label="Who your assistant is"
            value={text}
            disabled={saving}
            onChange={(ev) => setText(ev.target.value)}
          />
          <p className="muted" id={idPrefix + "replaces"}>
            {replaceNotice(remembered() === "written")}
          </p>
          <ErrorLine id={idPrefix + "error"} failure={error} onDismiss={() => setError(null)} />
        </>
      )}
      {saved !== null && <p id={idPrefix + "saved"}>{savedNote(saved, inSettings)}</p>}
      <div className="row">
        {editing && (
          <button
            type="button"
            id={idPrefix + "save"}
            disabled={saving || text.trim() === ""}
            onClick={() => void save()}
          >
            {saving ? "Saving…" : "Save"}
          </button>
        )}
        {!inSettings && sent > 0 && (
          <button type="button" id="soul-fold" aria-expanded={true} onClick={() => setOpenedAt(null)}>
            Fold
          </button>
        )}
        {!inSettings && (
          <button type="button" id="soul-dismiss" onClick={dismiss}>
            {saved !== null ? "Close" : "Not now"}
          </button>
        )}
      </div>
    </section>
  );
}
