// The turns of one session: the user's message, then the agent's answer as it streams in (text as Markdown,
// thoughts, tool calls with their status and output, other content as named lines), the agent's plan as a checklist,
// and how the turn ended.
//
// The log follows its end as useFollowing.ts decides, and has a search bar of its own (useLogSearch.ts). Only a
// turn that changed renders again.
import { memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { answerText, type PermissionRequest, type PlanEntry, type Turn, type TurnItem } from "../state/chat";
import { PROMPT_ITEM, toolTitle } from "../state/find";
import { ContentLine, ToolDetails } from "./AgentContent";
import { copySelection } from "./answerSelection";
import {
  AnswerText,
  FoldBudget,
  LogClosed,
  LogFoldLedger,
  LogFollows,
  markedText,
  RevealHit,
  type AnswerHit,
} from "./AnswerText";
import { FoldLedger } from "../state/foldedHeights";
import { CopyButton } from "./DesktopActions";
import { FindBar } from "./FindBar";
import { MediaItem, mediaUrlsIn } from "./MediaLink";
import { InlineFailure } from "./ErrorLine";
import { e2eLine } from "../e2e";
import { useFollowing } from "./useFollowing";
import { useLogSearch } from "./useLogSearch";
import { TURN_STOPPED } from "../state/status";
import { failed, type Failed } from "../state/failureText";

// A tool call's status as the agent sends it, in words; a status the protocol does not name, with its underscores
// read as spaces.
const TOOL_STATUS_WORDS: Record<string, string> = {
  pending: "Waiting",
  in_progress: "Running",
  completed: "Done",
  failed: "Failed",
};

export function toolStatusWords(status: string): string {
  return TOOL_STATUS_WORDS[status] ?? status.replaceAll("_", " ");
}

// A search hit in a part of a turn shown as plain text (the user's message, a thought, a tool call's title): marked,
// and brought into view whenever the search visits it.
function HitText({ text, hit }: { text: string; hit: AnswerHit | null }) {
  const ref = useRef<HTMLSpanElement>(null);
  const reveal = useContext(RevealHit);
  const seq = hit?.seq ?? 0;
  useLayoutEffect(() => {
    const mark = ref.current?.querySelector("mark");
    if (seq !== 0 && mark) reveal(mark);
  }, [seq, reveal]);
  return hit ? <span ref={ref}>{markedText(text, hit.start, hit.end)}</span> : text;
}

// keepsEnd: a text keeps its end shown (see TurnView).
// onShowing: how far a text is shown (see AnswerText).
function Item({
  item,
  onOpenError,
  hit,
  keepsEnd,
  onShowing,
}: {
  item: TurnItem;
  onOpenError: (failure: Failed) => void;
  hit: AnswerHit | null;
  keepsEnd: boolean;
  onShowing: (percent: number | null) => void;
}) {
  switch (item.kind) {
    case "text":
      return (
        <AnswerText
          text={item.text}
          grown={item.grown}
          onOpenError={onOpenError}
          hit={hit}
          keepsEnd={keepsEnd}
          onShowing={onShowing}
        />
      );
    case "thought":
      return (
        <div className="thought">
          <HitText text={item.text} hit={hit} />
        </div>
      );
    case "tool":
      return (
        <div
          className="tool-call"
          data-testid="tool-call"
          data-tool-call-id={item.call.id}
          data-status={item.call.status ?? ""}
        >
          <span className="tool-title">
            <HitText text={toolTitle(item.call.title)} hit={hit} />
          </span>
          {item.call.status && <span className="tool-status">{toolStatusWords(item.call.status)}</span>}
          {mediaUrlsIn(item.call.title ?? "").map((url) => (
            <MediaItem key={url} url={url} />
          ))}
          <ToolDetails call={item.call} onOpenError={onOpenError} />
        </div>
      );
    case "content":
      return <ContentLine part={item.part} onOpenError={onOpenError} />;
    case "permission":
      return <PermissionLine request={item.request} />;
  }
}

// What a tool of that kind does, for the permission line ("edit" -> "edits files").
const TOOL_KINDS: Record<string, string> = {
  read: "reads files",
  edit: "edits files",
  delete: "deletes files",
  move: "moves files",
  search: "searches",
  execute: "runs commands",
  fetch: "fetches from the internet",
};

// A permission the agent asked for, on a line of its own: what it asked to do, and that it was not done.
export function PermissionLine({ request }: { request: PermissionRequest }) {
  const what = request.title ? `“${request.title}”` : "a tool";
  const kind = request.toolKind ? TOOL_KINDS[request.toolKind] : undefined;
  useEffect(() => e2eLine("permission", `${request.title ?? ""} ${request.toolKind ?? ""}`), [request]);
  return (
    <p className="permission-request" data-testid="permission-request" role="note">
      The agent asked for permission to run {what}
      {kind && ` (a tool that ${kind})`}. Tovik does not grant permissions, so the tool was not run.
    </p>
  );
}

function Plan({ plan }: { plan: PlanEntry[] }) {
  return (
    <ul className="plan" data-testid="plan" aria-label="Plan">
      {plan.map((e, i) => (
        <li key={i} data-status={e.status} className={"plan-" + e.status}>
          <input type="checkbox" readOnly disabled checked={e.status === "completed"} aria-label={e.content} />
          <span>{e.content}</span>
          {e.status === "in_progress" && <span className="muted"> (under way)</span>}
        </li>
      ))}
    </ul>
  );
}

// The log's last answer, whose end the log's end shows: the last text of the last turn that has one, as the turn's
// id and the item's index (null: none).
export function lastAnswerAt(turns: Turn[]): { turn: string; item: number } | null {
  for (let t = turns.length - 1; t >= 0; t--) {
    const items = turns[t].items;
    for (let i = items.length - 1; i >= 0; i--) if (items[i].kind === "text") return { turn: turns[t].id, item: i };
  }
  return null;
}

// hit: the search hit shown, when it lies in this turn's answer (item: which text part holds it); endItem: the item
// that is the log's last answer, -1 when the turn holds none. That answer keeps its last run of pieces shown, and so
// does the text a running turn is still streaming (its last item); the other answers' last runs fold with the rest
// once the reader is far from them, so that the log's height stays bounded however many long answers it shows.
const TurnView = memo(function TurnView({
  t,
  onOpenError,
  hit,
  endItem,
}: {
  t: Turn;
  onOpenError: (failure: Failed) => void;
  hit: (AnswerHit & { item: number }) | null;
  endItem: number;
}) {
  // The answer's text is made when it is copied: a long one is a pass over all of it.
  const answered = !t.running && t.items.some((i) => i.kind === "text" && i.text.length > 0);
  const answer = useCallback(() => answerText(t), [t]);
  // How far each of its texts still being shown is (by item, in percent): the turn's end (its Copy, how it ended) is
  // drawn only once what is above it is, and meanwhile how far the answer is shown.
  const [showing, setShowing] = useState<ReadonlyMap<number, number>>(() => new Map());
  const showingOf = useMemo(
    () =>
      t.items.map(
        (_, i) => (percent: number | null) =>
          setShowing((m) => {
            if ((m.get(i) ?? null) === percent) return m;
            const next = new Map(m);
            if (percent === null) next.delete(i);
            else next.set(i, percent);
            return next;
          }),
      ),
    [t.items],
  );
  const shownAt = showing.size === 0 ? null : Math.min(...showing.values());
  const drawn = t.running || shownAt === null;
  return (
    <article data-testid="turn" data-turn-id={t.id} data-running={t.running}>
      {t.prompt !== null && (
        <div className="user-message" data-testid="user-message">
          <HitText text={t.prompt} hit={hit?.item === PROMPT_ITEM ? hit : null} />
          {t.attachments.length > 0 && <div className="muted">Attached: {t.attachments.join(", ")}</div>}
        </div>
      )}
      <div className="agent-answer" data-testid="agent-answer">
        {t.items.map((item, i) => (
          <Item
            key={i}
            item={item}
            onOpenError={onOpenError}
            hit={hit?.item === i ? hit : null}
            keepsEnd={i === endItem || (t.running && i === t.items.length - 1)}
            onShowing={showingOf[i]}
          />
        ))}
        {t.running && <div className="muted">{t.cancelling ? "Cancelling…" : "Working…"}</div>}
        {!drawn && (
          <div className="muted" data-testid="answer-showing">
            Showing the answer… {shownAt}%
          </div>
        )}
      </div>
      {/* Outside the answer, so that the answer's own text stays the agent's words alone. */}
      {answered && drawn && (
        <div className="turn-actions" data-testid="turn-actions">
          <CopyButton
            text={answer}
            title="Copy the answer"
            label="Copy answer"
            onError={(e) => onOpenError(failed("Could not copy the answer", e))}
          />
        </div>
      )}
      {t.plan && t.plan.length > 0 && <Plan plan={t.plan} />}
      {drawn && !t.running && t.stopReason !== null && (
        <div className="muted" data-testid="stop-reason" data-stop-reason={t.stopReason}>
          {stopReasonText(t.stopReason)}
        </div>
      )}
      {/* The user's own stop ends the turn as a note; any other end is a failure, worded by the failure table. */}
      {drawn && t.error?.native === TURN_STOPPED && (
        <p className="muted turn-stopped" data-testid="turn-error" role="status">
          {t.error.native}
        </p>
      )}
      {drawn && t.error !== null && t.error.native !== TURN_STOPPED && (
        <p className="error" data-testid="turn-error" role="alert">
          <InlineFailure failure={t.error} context="agent" />
        </p>
      )}
    </article>
  );
});

// findKey: the search bar opens, or takes the keyboard again, whenever it changes. closed: the session has ended;
// the answers' pieces the reader leaves give back what they show.
export function ChatLog({
  turns,
  onOpenError,
  findKey = 0,
  closed = false,
}: {
  turns: Turn[];
  onOpenError: (failure: Failed) => void;
  findKey?: number;
  closed?: boolean;
}) {
  const following = useFollowing(turns);
  const { log, content } = following;
  const find = useLogSearch(turns, findKey, following.searchOpened, following.searchClosed);

  // A message the user sent starts a turn at the log's end: it is brought into view, and its answer followed.
  const last = turns.at(-1);
  const lastSeen = useRef(last?.id);
  const { follow } = following;
  useLayoutEffect(() => {
    if (last?.id === lastSeen.current) return;
    lastSeen.current = last?.id;
    if (last && last.running && last.prompt !== null) follow();
  }, [last, follow]);

  // A selection across pieces of an answer that hold no text yet is copied whole.
  useEffect(() => {
    const onCopy = (ev: ClipboardEvent) => {
      if (log.current) copySelection(ev, log.current);
    };
    document.addEventListener("copy", onCopy);
    return () => document.removeEventListener("copy", onCopy);
  }, [log]);

  // The answers' folded runs share one budget, whatever number of long answers the log shows.
  const budget = useContext(FoldBudget);
  const ledger = useMemo(() => new FoldLedger(budget), [budget]);
  const endAnswer = lastAnswerAt(turns);
  const hit = find.hit;

  return (
    <div className="chat-log-frame">
      {find.finding && (
        <FindBar
          query={find.query}
          at={find.shownAt}
          total={find.result.total}
          said={find.seq}
          focusKey={findKey}
          onQuery={find.search}
          onStep={find.step}
          onClose={find.close}
        />
      )}
      {/* The log takes the keyboard when it is clicked (out of the Tab order): the engine scrolls with the keys what
          holds the keyboard, else what was last clicked, and a click on an answer's piece whose run has folded since
          (or whose text was formatted since) left the keys nothing to scroll. */}
      <div id="chat-log" className="chat-log" ref={log} onScroll={following.onScroll} tabIndex={-1}>
        <div ref={content}>
          <LogFoldLedger.Provider value={ledger}>
            <LogClosed.Provider value={closed}>
              <LogFollows.Provider value={!following.behind}>
                <RevealHit.Provider value={following.reveal}>
                  {turns.map((t) => (
                    <TurnView
                      key={t.id}
                      t={t}
                      onOpenError={onOpenError}
                      hit={hit?.turn === t.id ? hit : null}
                      endItem={endAnswer?.turn === t.id ? endAnswer.item : -1}
                    />
                  ))}
                </RevealHit.Provider>
              </LogFollows.Provider>
            </LogClosed.Provider>
          </LogFoldLedger.Provider>
        </div>
      </div>
      {following.behind && (
        <button type="button" id="chat-jump" className="jump" onClick={following.follow}>
          Jump to latest ↓
        </button>
      )}
    </div>
  );
}

export function stopReasonText(reason: string): string {
  switch (reason) {
    case "end_turn":
      return "Done.";
    case "cancelled":
      return "Cancelled.";
    case "max_tokens":
      return "Stopped: the answer reached its length limit.";
    case "max_turn_requests":
      return "Stopped: the agent reached its step limit.";
    case "refusal":
      return "The agent declined to answer.";
    default:
      return "Stopped: " + reason;
  }
}
