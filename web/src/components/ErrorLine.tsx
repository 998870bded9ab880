// A failure shown to the user on one line: the sentence the failure table has for it, with the text the native side
// gave behind "Details", and a way to put it away.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { commands, errorText } from "../bridge";
import { e2eLine } from "../e2e";
import { useNativeValue } from "../nativeState";
import { describeFailure, describeStatusFailure, type Failure, type FailureContext } from "../state/failureText";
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

// The log folder's path, from the build settings the page's store keeps; asked for only when a failure sends the
// user there.
function useLogDir(needed: boolean): string | null {
  const { value } = useNativeValue(commands.appBuildConfig, needed);
  return needed ? value?.logDir || null : null;
}

// A failure's sentence with its details, and for one that sends the user to the log folder, a button that opens it.
// where: which failure line it is, for the end-to-end tests' "E2E failure <where> <sentence>" line.
function FailureView({
  where,
  failure,
  logDir,
  children,
}: {
  where: string;
  failure: Failure;
  logDir: string | null;
  children?: ReactNode;
}) {
  const [openFailed, setOpenFailed] = useState<string | null>(null);
  useEffect(() => e2eLine("failure", `${where} ${failure.sentence}`), [where, failure.sentence]);
  const dir = failure.logFolder ? logDir : null;
  return (
    <FailureParts sentence={failure.sentence} details={failure.details ?? undefined}>
      {dir && (
        <button
          type="button"
          className="link"
          onClick={() => {
            setOpenFailed(null);
            commands.openPath(dir).catch((e: unknown) => setOpenFailed(errorText(e)));
          }}
        >
          Open the log folder
        </button>
      )}
      {openFailed && (
        <span className="failure-details">
          {describeFailure(`Could not open the log folder: ${openFailed}`).sentence}
        </span>
      )}
      {children}
    </FailureParts>
  );
}

// A failure line. text: the failure as it came (the native side's text, or the caller's words with it after ": ");
// it shows as the failure table's sentence, the native text behind "Details". context: who failed, where the
// native form does not say. children: what the user can do about it, after the sentence.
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
  const first = text ? describeFailure(text, context) : null;
  const logDir = useLogDir(first?.logFolder ?? false);
  if (!text || !first) return null;
  const failure = logDir ? describeFailure(text, context, logDir) : first;
  return (
    <p className="error failure-line" id={id} role="alert">
      <FailureView where={id} failure={failure} logDir={logDir}>
        {children}
      </FailureView>
      {onDismiss && (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      )}
    </p>
  );
}

// The failure a status line carries (the agent's, the gateway's, the sales agent's): its sentence when the form is
// known or the message is a sentence already, else the status's own words (otherwise) with the message behind
// "Details".
export function StatusFailure({
  message,
  context,
  otherwise,
}: {
  message: string;
  context?: FailureContext;
  otherwise: string;
}) {
  const first = describeStatusFailure(message, context, otherwise);
  const logDir = useLogDir(first.logFolder);
  const failure = logDir ? describeStatusFailure(message, context, otherwise, logDir) : first;
  return <FailureView where={`${(context ?? "status").replace(" ", "-")}-status`} failure={failure} logDir={logDir} />;
}

// A failure shown inside other text (a step of a switch, a file's action): the sentence and "Details", no line of
// its own.
export function InlineFailure({ text, context }: { text: string; context?: FailureContext }) {
  const first = describeFailure(text, context);
  const logDir = useLogDir(first.logFolder);
  const failure = logDir ? describeFailure(text, context, logDir) : first;
  return <FailureView where={context ?? "inline"} failure={failure} logDir={logDir} />;
}
