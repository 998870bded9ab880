// Settings, "Language": the language of the tray, its menu and the agent's gateway; kept for the next start.
import { useState } from "react";
import { commands, errorText, type TrayLanguage } from "../bridge";
import { useFailureLine } from "../hooks";
import { useTrayLanguage } from "../nativeState";
import { trayLanguageNames, trayLanguageOf, trayLanguages } from "../state/tray";
import { CheckAgain } from "./CheckAgain";
import { ErrorLine } from "./ErrorLine";
import { failed, type Failed } from "../state/failureText";

// A failed switch in plain words. The native side has made the language current before it stores it, so a failure
// to store means "in use now, but not after a restart".
export function languageFailure(text: string): { failure: Failed; inUse: boolean } {
  const stored = /^(open|save) ui settings store: (.*)$/s.exec(text);
  if (stored) {
    const what =
      stored[1] === "open" ? "the settings file could not be opened" : "the settings file could not be saved";
    return {
      failure: failed(
        null,
        `The language is in use now, but it will not be kept after a restart: ${what} (${stored[2]}).`,
      ),
      inUse: true,
    };
  }
  return { failure: failed("The language could not be changed", text), inUse: false };
}

export function TrayLanguageSetting() {
  // The language as the native side keeps it, a change made elsewhere (the tray's own menu) included.
  const current = useTrayLanguage();
  const language = current.status;
  const setLanguage = current.set;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useFailureLine(
    current.followFailed !== null
      ? failed("Language changes made elsewhere are not followed", current.followFailed)
      : current.readFailed !== null
        ? failed("The language could not be read", current.readFailed)
        : null,
  );

  function choose(next: TrayLanguage) {
    setBusy(true);
    setError(null);
    commands
      .syncTrayLanguage(next)
      .then(
        () => setLanguage(next),
        (e: unknown) => {
          const failure = languageFailure(errorText(e));
          if (failure.inUse) setLanguage(next);
          setError(failure.failure);
        },
      )
      .finally(() => setBusy(false));
  }

  return (
    <section className="panel tray-language" aria-label="Language">
      <h2>Language</h2>
      <div className="form-grid">
        <label htmlFor="tray-language">Tray menu and agent</label>
        <select
          id="tray-language"
          value={language ?? ""}
          disabled={busy}
          onChange={(e) => choose(trayLanguageOf(e.target.value))}
        >
          {language === null && <option value="">…</option>}
          {trayLanguages.map((code) => (
            <option key={code} value={code} lang={code}>
              {trayLanguageNames[code]}
            </option>
          ))}
        </select>
        <CheckAgain id="tray-language-check-again" reading={current} />
      </div>
      <ErrorLine id="tray-language-error" failure={error} onDismiss={() => setError(null)} />
    </section>
  );
}
