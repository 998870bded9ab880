// A failure shown to the user: the whole sentence the failure table has for it, wrapped to the width it is given, with
// the text the native side gave behind "Details", and a way to put it away. The parts are the pages' one failure
// line (failureLine.ts); the panels' own controls for a failure go among them.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { commands, errorText } from "../bridge";
import { e2eAt, e2eBox, e2eLine, e2eSwitchedOn } from "../e2e";
import { FailureLine } from "../failureLine";
import { useNativeValue } from "../nativeState";
import {
  describeFailure,
  describeStatusFailure,
  failed,
  type Failed,
  type Failure,
  type FailureContext,
} from "../state/failureText";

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
  const box = useRef<HTMLSpanElement>(null);
  const [line, setLine] = useState<FailureLine | null>(null);
  useLayoutEffect(() => {
    if (box.current) setLine(new FailureLine(box.current));
  }, []);
  useLayoutEffect(() => line?.show({ sentence, details: details ?? null }), [line, sentence, details]);
  useE2eBox(line?.sentence ?? null, where, sentence);
  return (
    <span ref={box} className="failure-parts">
      {line && children !== undefined && createPortal(children, line.actions)}
    </span>
  );
}

// For the end-to-end tests: where the sentence's element is and whether its text fits its box, said again whenever
// its size changes ("E2E failure-box <where> ...", see e2eBox). Nothing is measured without the tests' lines.
function useE2eBox(el: HTMLElement | null, where: string | undefined, text: string) {
  useLayoutEffect(() => {
    if (!el || where === undefined || !e2eSwitchedOn()) return;
    const say = () => e2eBox("failure-box", where, el);
    say();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(say);
    observer.observe(el);
    return () => observer.disconnect();
  }, [el, where, text]);
}

// What became of the user's try at putting the failure right (the log folder that did not open): a sentence of its
// own, whole, on a line of its own below the failure's.
function FollowUp({ where, sentence }: { where: string; sentence: string }) {
  const [el, setEl] = useState<HTMLSpanElement | null>(null);
  useE2eBox(el, where, sentence);
  return (
    <span ref={setEl} className="failure-followup">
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
  return (
    <FailureParts sentence={failure.sentence} details={failure.details ?? undefined} where={where}>
      {dir && (
        <LogFolderButton
          id={button}
          onClick={() => {
            setOpenFailed(null);
            commands.openPath(dir).catch((e: unknown) => setOpenFailed(errorText(e)));
          }}
        />
      )}
      {openFailed && (
        <FollowUp
          where={`${where}-log-folder`}
          sentence={describeFailure(failed("Could not open the log folder", openFailed)).sentence}
        />
      )}
      {children}
    </FailureParts>
  );
}

// The button that opens the log folder; its place is said for the end-to-end tests once it is shown.
function LogFolderButton({ id, onClick }: { id: string | undefined; onClick: () => void }) {
  useEffect(() => {
    if (id) e2eAt([id]);
  }, [id]);
  return (
    <button type="button" className="link" id={id} onClick={onClick}>
      Open the log folder
    </button>
  );
}

// A failure line. failure: what failed and the native side's text; it shows as the failure table's sentence, the
// native text behind "Details". context: who failed, where the native form does not say. children: what the user can
// do about it, after the sentence.
export function ErrorLine({
  id,
  failure: shown,
  context,
  onDismiss,
  children,
}: {
  id: string;
  failure: Failed | null;
  context?: FailureContext;
  onDismiss?: () => void;
  children?: ReactNode;
}) {
  const first = shown ? describeFailure(shown, context) : null;
  const logDir = useLogDir(first?.logFolder ?? false);
  if (!shown || !first) return null;
  const failure = logDir ? describeFailure(shown, context, logDir) : first;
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
export function InlineFailure({ failure: shown, context }: { failure: Failed; context?: FailureContext }) {
  const first = describeFailure(shown, context);
  const logDir = useLogDir(first.logFolder);
  const failure = logDir ? describeFailure(shown, context, logDir) : first;
  return <FailureView where={context ?? "inline"} failure={failure} logDir={logDir} />;
}
