// A failure shown to the user on one line: the sentence the failure table has for it, with the text the native side
// gave behind "Details", and a way to put it away.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { failureSentence, failureText, type FailureContext } from "../state/failureText";
import "./ErrorLine.css";

// Whether the element's text runs past its one line; measured again when its size changes.
function useCut(text: string) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setCut(el.scrollWidth > el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [text]);
  return { ref, cut };
}

// The sentence on one line and, on demand, all of it with the technical text below (details: the native side's text
// when the sentence is worded from it). "Details" is offered when there is more to see: technical text, or a
// sentence cut at the line's end. children stand after the sentence, on its line.
export function FailureParts({
  sentence,
  details,
  children,
}: {
  sentence: string;
  details?: string;
  children?: ReactNode;
}) {
  // The failure whose details are open: another failure in the same place starts closed.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const failure = sentence + "\n" + (details ?? "");
  const open = openFor === failure;
  const { ref, cut } = useCut(sentence);
  return (
    <>
      <span ref={ref} className={open ? "failure-sentence open" : "failure-sentence"} title={sentence}>
        {sentence}
      </span>
      {children}
      {(details !== undefined || cut || open) && (
        <button
          type="button"
          className="link failure-toggle"
          aria-expanded={open}
          onClick={() => setOpenFor(open ? null : failure)}
        >
          Details
        </button>
      )}
      {open && details !== undefined && <span className="failure-details">{details}</span>}
    </>
  );
}

// A failure line. text: the failure as it came (the native side's text, or a caller's words with it in); known native
// forms show as their sentence. context: who failed, where the native form does not say. children: what the user can
// do about it, after the sentence.
export function ErrorLine({
  id,
  text,
  context,
  onDismiss,
  children,
}: {
  id: string;
  text: string | null;
  context?: FailureContext;
  onDismiss?: () => void;
  children?: ReactNode;
}) {
  if (!text) return null;
  const sentence = failureText(text, context);
  return (
    <p className="error failure-line" id={id} role="alert">
      <FailureParts sentence={sentence} details={sentence === text ? undefined : text}>
        {children}
      </FailureParts>
      {onDismiss && (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      )}
    </p>
  );
}

// The failure a status line carries (the agent's, the gateway's): its sentence when the form is known, else the
// status's own words (otherwise).
export function StatusFailure({
  message,
  context,
  otherwise,
}: {
  message: string;
  context?: FailureContext;
  otherwise: string;
}) {
  const sentence = failureSentence(message, context);
  return sentence ? <FailureParts sentence={sentence} details={message} /> : <FailureParts sentence={otherwise} />;
}
