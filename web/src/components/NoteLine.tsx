// The line of a note that says what was just done ("Saved.", "Installed from …"). The note goes by itself after a
// few seconds (useTransientLabel), but its line stays, empty and as tall as the last note it held: the fields and
// buttons under it never move up under the pointer when the note goes.
import { useLayoutEffect, useRef } from "react";

export function NoteLine({ id, text }: { id: string; text: string | null }) {
  const ref = useRef<HTMLParagraphElement>(null);
  // The height of the last note shown, kept by the empty line.
  const last = useRef(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (text) {
      el.style.minHeight = "";
      last.current = el.offsetHeight;
    } else if (last.current > 0) {
      el.style.minHeight = `${last.current}px`;
    }
  }, [text]);
  return (
    <p ref={ref} className="note form-note wraps note-line" id={id} role="status">
      {text ?? ""}
    </p>
  );
}
