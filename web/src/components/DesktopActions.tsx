// Small buttons that hand something to the desktop: copy a text, open the sound settings.
import { commands, errorText } from "../bridge";
import { failed, type Failed } from "../state/failureText";
import { useTransientLabel } from "./useTransientLabel";

// Puts text on the clipboard; says "Copied" for a few seconds, and only while the text is the one copied.
// text: what is copied, or what makes it when the button is pressed (a long answer's text is made only then).
export function CopyButton({
  text,
  onError,
  title,
  label,
}: {
  text: string | (() => string);
  onError: (text: string) => void;
  title?: string;
  label?: string; // the button's name, where another Copy is near ("Copy answer"); it shows "Copy"
}) {
  // Which text was copied (held in a record: the label's setter would take a function for an update of its own).
  const [copied, setCopied] = useTransientLabel<{ of: string | (() => string) }>();
  return (
    <button
      type="button"
      className="link copy"
      title={title}
      aria-label={label && (copied?.of === text ? "Copied" : label)}
      onClick={() =>
        void commands.copyText(typeof text === "string" ? text : text()).then(
          () => setCopied({ of: text }),
          (e: unknown) => onError(errorText(e)),
        )
      }
    >
      {copied?.of === text ? "Copied" : "Copy"}
    </button>
  );
}

// Whether a dictation error is about the microphone itself, which the system's sound settings can put right.
export function isMicrophoneError({ what, native: text }: Failed): boolean {
  return (
    (what === null && text.startsWith("The microphone may not be used.")) ||
    text === "No microphone was found." ||
    text === "The microphone is busy or could not be opened."
  );
}

export function SoundSettingsButton({ onError }: { onError: (failure: Failed) => void }) {
  return (
    <button
      type="button"
      className="link"
      id="open-sound-settings"
      onClick={() => void commands.openSoundSettings().catch((e: unknown) => onError(failed(null, errorText(e))))}
    >
      Open sound settings
    </button>
  );
}
