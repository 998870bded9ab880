// A question the agent waits on: its question or questions, their choices and an answer box. Several answers
// travel as one text, one line per question.
import { useState } from "react";
import type { PendingClarification, PendingClarificationQuestion } from "../bridge";
import type { Clarification as ClarificationState } from "../state/chat";
import { ErrorLine } from "./ErrorLine";

export function questionsOf(p: PendingClarification): PendingClarificationQuestion[] {
  return p.questions && p.questions.length > 0 ? p.questions : [p];
}

// Clicking a choice sets the answer, or adds and removes it from the list when several may be picked.
export function pickChoice(answer: string, choice: string, multiple: boolean): string {
  if (!multiple) return choice;
  const picked = answer
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
  const at = picked.indexOf(choice);
  if (at >= 0) picked.splice(at, 1);
  else picked.push(choice);
  return picked.join(", ");
}

export function Clarification({
  state,
  onAnswer,
  onDismiss,
}: {
  state: ClarificationState;
  onAnswer: (clarificationId: string, response: string) => void;
  onDismiss: () => void;
}) {
  if (state.state === "loading")
    return (
      <div id="clarification" className="clarification" data-state="loading">
        The agent has a question…
      </div>
    );
  if (state.state === "none") return null;
  if (state.state === "failed")
    return (
      <div id="clarification" className="clarification" data-state="failed">
        <ErrorLine id="clarification-error" failure={state.error} onDismiss={onDismiss} />
      </div>
    );
  return (
    <OpenClarification key={state.pending.clarificationId} state={state} onAnswer={onAnswer} onDismiss={onDismiss} />
  );
}

function OpenClarification({
  state,
  onAnswer,
  onDismiss,
}: {
  state: Exclude<ClarificationState, { state: "loading" | "none" | "failed" }>;
  onAnswer: (clarificationId: string, response: string) => void;
  onDismiss: () => void;
}) {
  const pending = state.pending;
  const questions = questionsOf(pending);
  const [answers, setAnswers] = useState<string[]>(() => questions.map(() => ""));
  const editable = state.state === "open";
  const setAnswer = (i: number, v: string) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)));
  const complete = answers.every((a) => a.trim() !== "");

  return (
    <form
      id="clarification"
      className="clarification"
      data-state={state.state}
      onSubmit={(ev) => {
        ev.preventDefault();
        if (editable && complete) onAnswer(pending.clarificationId, answers.join("\n"));
      }}
    >
      {questions.map((q, i) => (
        <fieldset key={i} disabled={!editable}>
          <legend data-testid="clarification-question">{q.question}</legend>
          {q.choices && q.choices.length > 0 && (
            <div className="row">
              {q.choices.map((c) => (
                <button
                  type="button"
                  key={c}
                  data-testid="clarification-choice"
                  aria-pressed={answers[i].split(", ").includes(c)}
                  onClick={() => setAnswer(i, pickChoice(answers[i], c, q.allowMultiple))}
                >
                  {c}
                </button>
              ))}
            </div>
          )}
          {(q.allowFreeText || !q.choices || q.choices.length === 0) && (
            <input
              id={`clarification-answer-${i}`}
              data-testid="clarification-answer"
              aria-label="Your answer"
              value={answers[i]}
              onChange={(ev) => setAnswer(i, ev.target.value)}
            />
          )}
        </fieldset>
      ))}
      {state.state === "answered" ? (
        <p className="muted" id="clarification-answered">
          Answer sent.
        </p>
      ) : (
        <button type="submit" id="clarification-send" disabled={!editable || !complete}>
          {state.state === "sending" ? "Sending…" : "Answer"}
        </button>
      )}
      {state.state === "open" && <ErrorLine id="clarification-error" failure={state.error} onDismiss={onDismiss} />}
    </form>
  );
}
