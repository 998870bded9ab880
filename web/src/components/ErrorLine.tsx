// A failure shown to the user, with a way to put it away.
export function ErrorLine({ id, text, onDismiss }: { id: string; text: string | null; onDismiss?: () => void }) {
  if (!text) return null;
  return (
    <p className="error" id={id} role="alert">
      <span>{text}</span>
      {onDismiss && (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      )}
    </p>
  );
}
