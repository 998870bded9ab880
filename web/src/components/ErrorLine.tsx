// A failure shown to the user, with a way to put it away.
import type { ReactNode } from "react";
// children: what the user can do about it, after the text.
export function ErrorLine({
  id,
  text,
  onDismiss,
  children,
}: {
  id: string;
  text: string | null;
  onDismiss?: () => void;
  children?: ReactNode;
}) {
  if (!text) return null;
  return (
    <p className="error" id={id} role="alert">
      <span>{text}</span>
      {children}
      {onDismiss && (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      )}
    </p>
  );
}
