// A failure shown to the user: the whole sentence the failure table has for it, wrapped to the width it is given, with
// the text the native side gave behind "Details", and a way to put it away.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { commands, errorText } from "../bridge";
import { e2eAt, e2eBox, e2eLine, e2eSwitchedOn } from "../e2e";
import { useNativeValue } from "../nativeState";
import { describeFailure, describeStatusFailure, type Failure, type FailureContext } from "../state/failureText";
import "./ErrorLine.css";

// The sentence, whole, on as many lines as it takes, and on demand the technical text below it (details: the native
// side's text when the sentence is worded from it). "Details" is offered only when there is such a text. children
// stand after the sentence. where: which failure line it is, for the end-to-end tests' "E2E failure-box" lines.
export function FailureParts({
  sentence,
  details,
  where,
  children,
}: {
  sentence: string;
  details?: string;
  where?: string;
  children?: ReactNode;
}) {
  // The failure whose details are open: another failure in the same place starts closed.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const failure = sentence + "\n" + (details ?? "");
  const open = openFor === failure && details !== undefined;
  const ref = useRef<HTMLSpanElement>(null);
  useE2eBox(ref, where, sentence);
  return (
    <>
      <span ref={ref} className="failure-sentence">
        {sentence}
      </span>
      {children}
      {details !== undefined && (
        <button
          type="button"
          className="link failure-toggle"
          aria-expanded={open}
          onClick={() => setOpenFor(open ? null : failure)}
        >
          Details
        </button>
      )}
      {open && <span className="failure-details">{details}</span>}
    </>
  );
}

// For the end-to-end tests: where the sentence's element is and whether its text fits its box, said again whenever
// its size changes ("E2E failure-box <where> ...", see e2eBox). Nothing is measured without the tests' lines.
function useE2eBox(ref: RefObject<HTMLElement | null>, where: string | undefined, text: string) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || where === undefined || !e2eSwitchedOn()) return;
    const say = () => e2eBox("failure-box", where, el);
    say();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(say);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, where, text]);
}

// What became of the user's try at putting the failure right (the log folder that did not open): a sentence of its
// own, whole, on a line of its own below the failure's.
function FollowUp({ where, sentence }: { where: string; sentence: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useE2eBox(ref, where, sentence);
  return (
    <span ref={ref} className="failure-followup">
      {sentence}
    </span>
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
// button: the id the log folder's button takes, whose place is said for the end-to-end tests.
function FailureView({
  where,
  failure,
  logDir,
  button,
  children,
}: {
  where: string;
  failure: Failure;
  logDir: string | null;
  button?: string;
  children?: ReactNode;
}) {
  const [openFailed, setOpenFailed] = useState<string | null>(null);
  useEffect(() => e2eLine("failure", `${where} ${failure.sentence}`), [where, failure.sentence]);
  const dir = failure.logFolder ? logDir : null;
  useEffect(() => {
    if (dir && button) e2eAt([button]);
  }, [dir, button]);
  return (
    <FailureParts sentence={failure.sentence} details={failure.details ?? undefined} where={where}>
      {dir && (
        <button
          type="button"
          className="link"
          id={button}
          onClick={() => {
            setOpenFailed(null);
            commands.openPath(dir).catch((e: unknown) => setOpenFailed(errorText(e)));
          }}
        >
          Open the log folder
        </button>
      )}
      {openFailed && (
        <FollowUp
          where={`${where}-log-folder`}
          sentence={describeFailure(`Could not open the log folder: ${openFailed}`).sentence}
        />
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
      <FailureView where={id} failure={failure} logDir={logDir} button={`${id}-open-log-folder`}>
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
  const where = `${(context ?? "status").replace(" ", "-")}-status`;
  return <FailureView where={where} failure={failure} logDir={logDir} button={`${where}-open-log-folder`} />;
}

// A failure shown inside other text (a step of a switch, a file's action): the sentence and "Details", no line of
// its own.
export function InlineFailure({ text, context }: { text: string; context?: FailureContext }) {
  const first = describeFailure(text, context);
  const logDir = useLogDir(first.logFolder);
  const failure = logDir ? describeFailure(text, context, logDir) : first;
  return <FailureView where={context ?? "inline"} failure={failure} logDir={logDir} />;
}
