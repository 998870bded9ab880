// Small buttons that hand something to the desktop: copy a text, open the sound settings.
import { commands } from "../bridge";
import { useTransientLabel } from "./useTransientLabel";

function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Puts text on the clipboard; says "Copied" for a few seconds, and only while the text is the one copied.
export function CopyButton({
  text,
  onError,
  title,
}: {
  text: string;
  onError: (text: string) => void;
  title?: string;
}) {
  const [copied, setCopied] = useTransientLabel<string>();
  return (
    <button
      type="button"
      className="link copy"
      title={title}
      onClick={() =>
        void commands.copyText(text).then(
          () => setCopied(text),
          (e: unknown) => onError(failureText(e)),
        )
      }
    >
      {copied === text ? "Copied" : "Copy"}
    </button>
  );
}

// Whether a dictation error is about the microphone itself, which the system's sound settings can put right.
export function isMicrophoneError(text: string): boolean {
  return (
    text.startsWith("The microphone may not be used.") ||
    text === "No microphone was found." ||
    text === "The microphone is busy or could not be opened."
  );
}

export function SoundSettingsButton({ onError }: { onError: (text: string) => void }) {
  return (
    <button
      type="button"
      className="link"
      id="open-sound-settings"
      onClick={() => void commands.openSoundSettings().catch((e: unknown) => onError(failureText(e)))}
    >
      Open sound settings
    </button>
  );
}
