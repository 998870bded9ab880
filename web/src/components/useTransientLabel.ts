// A word that says what just happened ("Copied", "Saved …") and goes back to rest by itself after a few seconds. A
// note keeps its line when it goes (NoteLine.tsx).
// Showing it again starts its time anew; the timer ends with the component.
import { useCallback, useEffect, useRef, useState } from "react";

// How long a button's label says what it did.
export const TRANSIENT_LABEL_MS = 3000;
// How long a note that names a file or an address stays: it takes longer to read.
export const TRANSIENT_NOTE_MS = 8000;

export function useTransientLabel<T>(ms: number = TRANSIENT_LABEL_MS): [T | null, (value: T | null) => void] {
  const [value, setValue] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback(
    (next: T | null) => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      setValue(next);
      if (next !== null)
        timer.current = setTimeout(() => {
          timer.current = null;
          setValue(null);
        }, ms);
    },
    [ms],
  );
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return [value, show];
}
