// The chat's state: the sessions this page opened, their turns and what the agent streamed into each turn.
// Pure: every change is an action, so the event handling is testable without a page.
import { textPiecesOf, type AcpSessionUpdate, type PendingClarification } from "../bridge";
import { FIELD_PIECES } from "../ipc";
import { failed, type Failed } from "./failureText";

// A piece of content the agent sent that is shown as a line of its own: everything but the answer's text. Images and
// sound are named, never loaded into the page; links keep their address for the opener.
export type ContentPart =
  | { kind: "text"; text: string }
  | { kind: "image"; mimeType: string | null }
  | { kind: "audio"; mimeType: string | null }
  | { kind: "link"; uri: string; name: string }
  | { kind: "resource"; uri: string | null; mimeType: string | null }
  | { kind: "unknown"; type: string | null };

// What a tool call produced: content, a file it changed, or a terminal it ran in.
export type ToolContent = ContentPart | { kind: "diff"; path: string } | { kind: "terminal"; terminalId: string };

export interface ToolLocation {
  path: string;
  line: number | null;
}

// A tool call as its updates left it: an update carries only what changed. Content and locations are there once an
// update brought them.
export interface ToolCall {
  id: string;
  title: string | null;
  status: string | null;
  content?: ToolContent[];
  locations?: ToolLocation[];
}

// A permission the agent asked for: the tool call's title and kind as the agent gave them. Permissions are never
// granted, so the tool did not run.
export interface PermissionRequest {
  title: string | null;
  toolKind: string | null;
}

// An answer's text as the parts it grew by: parts[0..count) are this state's text. The list is shared with the
// text's later states, each of which adds its parts at the end, so that growing never copies what came before, and
// the text's parts can be read without making the whole text (see state/segments.ts).
export interface TextParts {
  parts: string[];
  count: number;
}

export type TurnItem =
  | { kind: "text"; text: string; grown?: TextParts } // text: the whole text, joined only when read
  | { kind: "thought"; text: string }
  | { kind: "tool"; call: ToolCall }
  | { kind: "content"; part: ContentPart }
  | { kind: "permission"; request: PermissionRequest };

// One step of the agent's plan for a turn; each "plan" update replaces the whole list.
export interface PlanEntry {
  content: string;
  status: string; // "pending", "in_progress" or "completed" as the agent sends it
  priority: string | null;
}

export interface Turn {
  id: string; // the page's own id for a turn it sent; "agent-<n>" for one the agent opened
  prompt: string | null; // null for updates the agent sent outside a turn of ours
  attachments: string[]; // file names
  items: TurnItem[];
  running: boolean;
  cancelling: boolean;
  stopReason: string | null;
  error: Failed | null; // why the turn ended without its answer
  plan: PlanEntry[] | null;
}

export type Clarification =
  | { state: "loading" }
  | { state: "none" } // the agent reports nothing pending
  | { state: "open"; pending: PendingClarification; error: Failed | null }
  | { state: "sending"; pending: PendingClarification }
  | { state: "answered"; pending: PendingClarification }
  | { state: "failed"; error: Failed };

export interface SessionChat {
  // The page's key: the agent's session id while the session is open. A closed session is renamed, since the
  // next adapter may hand out the same id for a session of its own.
  id: string;
  agentSessionId: string;
  closed: boolean;
  turns: Turn[];
  agentTurns: number;
  clarification: Clarification | null;
}

// run: which run of the adapter the open sessions belong to, counted by the adapter's ends; a session is opened
// only for the run that asked for it.
export interface ChatState {
  sessions: SessionChat[];
  current: string | null;
  run: number;
}

export const initialChat: ChatState = { sessions: [], current: null, run: 0 };

export type ChatAction =
  | { type: "sessionCreated"; sessionId: string; run: number } // run: the chat's run when the session was asked for
  | { type: "sessionSelected"; sessionId: string }
  | { type: "promptSent"; sessionId: string; turnId: string; text: string; attachments: string[] }
  | { type: "update"; sessionId: string; update: AcpSessionUpdate }
  | { type: "updates"; sessionId: string; updates: AcpSessionUpdate[] }
  | { type: "adapterEnded"; reason: string }
  | { type: "promptAnswered"; sessionId: string; turnId: string; stopReason: string }
  | { type: "promptFailed"; sessionId: string; turnId: string; error: Failed }
  | { type: "cancelRequested"; sessionId: string }
  | { type: "cancelFailed"; sessionId: string }
  | { type: "clarificationLoaded"; sessionId: string; pending: PendingClarification | null }
  | { type: "clarificationFailed"; sessionId: string; error: Failed }
  | { type: "clarificationSending"; sessionId: string }
  | { type: "clarificationAnswered"; sessionId: string; ok: boolean }
  | { type: "clarificationSendFailed"; sessionId: string; error: Failed }
  | { type: "clarificationDismissed"; sessionId: string };

export function currentSession(state: ChatState): SessionChat | null {
  return state.sessions.find((s) => s.id === state.current) ?? null;
}

export function runningTurn(session: SessionChat): Turn | null {
  for (let i = session.turns.length - 1; i >= 0; i--) if (session.turns[i].running) return session.turns[i];
  return null;
}

// The answer's text as the agent streamed it so far. Text parts that a tool call separates are separate paragraphs:
// a blank line goes between them unless the first already ends with one.
export function answerText(turn: Turn): string {
  return answerPieces(turn).join("");
}

// The same text as the pieces it is made of, none of them made anew: a long answer's text is read a piece at a time.
export function answerPieces(turn: Turn): string[] {
  const out: string[] = [];
  let before: TextParts | null = null;
  let toolSince = false;
  for (const i of turn.items) {
    if (i.kind === "tool") toolSince = before !== null;
    if (i.kind !== "text") continue;
    if (toolSince && before) {
      const end = lastCharacters(before, 2);
      out.push(end.endsWith("\n\n") ? "" : end.endsWith("\n") ? "\n" : "\n\n");
      toolSince = false;
    }
    before = textParts(i);
    for (let k = 0; k < before.count; k++) out.push(before.parts[k]);
  }
  return out;
}

// The parts of a text item's text (a text without them is its one part).
export function textParts(item: { text: string; grown?: TextParts }): TextParts {
  return item.grown ?? { parts: [item.text], count: 1 };
}

// The last n characters (or fewer) of a text given by its parts.
function lastCharacters(t: TextParts, n: number): string {
  let end = "";
  for (let k = t.count - 1; k >= 0 && end.length < n; k--) end = t.parts[k].slice(-n) + end;
  return end.slice(-n);
}

type Fields = Record<string, unknown>;

function isRecord(v: unknown): v is Fields {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

// The update record of a notification's params ("update"), or params itself when it has none; null when the text
// holds no record.
function updateRecord(rawJson: string): Fields | null {
  let params: unknown;
  try {
    params = JSON.parse(rawJson);
  } catch {
    return null;
  }
  if (!isRecord(params)) return null;
  const view = "update" in params ? params.update : params;
  return isRecord(view) ? view : null;
}

function stringField(r: Fields, key: string): string | null {
  const v = r[key];
  return typeof v === "string" ? v : null;
}

// The id of the tool call an update is about: "toolCallId" of the update record inside the notification.
export function toolCallId(rawJson: string): string | null {
  const view = updateRecord(rawJson);
  return view ? stringField(view, "toolCallId") : null;
}

// A content block of the agent as the page shows it; null for what is no block at all.
export function contentPart(block: unknown): ContentPart | null {
  if (!isRecord(block)) return null;
  const type = stringField(block, "type") ?? "";
  const mimeType = stringField(block, "mimeType");
  switch (type) {
    case "text": {
      const text = stringField(block, "text");
      return text === null ? null : { kind: "text", text };
    }
    case "image":
      return { kind: "image", mimeType };
    case "audio":
      return { kind: "audio", mimeType };
    case "resource_link": {
      const uri = stringField(block, "uri");
      if (uri === null) break;
      return { kind: "link", uri, name: stringField(block, "title") || stringField(block, "name") || uri };
    }
    case "resource": {
      const resource = isRecord(block.resource) ? block.resource : {};
      return { kind: "resource", uri: stringField(resource, "uri"), mimeType: stringField(resource, "mimeType") };
    }
  }
  return { kind: "unknown", type: type || null };
}

// The content block of a message chunk; null when it has none.
export function messageContent(rawJson: string): ContentPart | null {
  const view = updateRecord(rawJson);
  return view ? contentPart(view.content) : null;
}

function toolContentItem(item: unknown): ToolContent | null {
  if (!isRecord(item)) return null;
  switch (item.type) {
    case "content":
      return contentPart(item.content);
    case "diff": {
      const path = stringField(item, "path");
      return path === null ? { kind: "unknown", type: "diff" } : { kind: "diff", path };
    }
    case "terminal": {
      const terminalId = stringField(item, "terminalId");
      return terminalId === null ? { kind: "unknown", type: "terminal" } : { kind: "terminal", terminalId };
    }
  }
  return { kind: "unknown", type: stringField(item, "type") || null };
}

// What a tool call update changes besides its title and status: its content and its locations, each when present.
export function toolDetails(rawJson: string): Pick<ToolCall, "content" | "locations"> {
  const view = updateRecord(rawJson);
  const details: Pick<ToolCall, "content" | "locations"> = {};
  if (!view) return details;
  if (Array.isArray(view.content))
    details.content = view.content.map(toolContentItem).filter((c): c is ToolContent => c !== null);
  if (Array.isArray(view.locations)) {
    details.locations = [];
    for (const l of view.locations as unknown[]) {
      if (!isRecord(l)) continue;
      const path = stringField(l, "path");
      if (path !== null) details.locations.push({ path, line: typeof l.line === "number" ? l.line : null });
    }
  }
  return details;
}

function newTurn(id: string, prompt: string | null, attachments: string[], running: boolean): Turn {
  return { id, prompt, attachments, items: [], running, cancelling: false, stopReason: null, error: null, plan: null };
}

// The entries of a "plan" update ("entries" of the update record); null when it carries no list.
export function planEntries(rawJson: string): PlanEntry[] | null {
  const entries = updateRecord(rawJson)?.entries;
  if (!Array.isArray(entries)) return null;
  const plan: PlanEntry[] = [];
  for (const e of entries as unknown[]) {
    if (!e || typeof e !== "object") continue;
    const { content, status, priority } = e as { content?: unknown; status?: unknown; priority?: unknown };
    if (typeof content !== "string") continue;
    plan.push({
      content,
      status: typeof status === "string" ? status : "pending",
      priority: typeof priority === "string" ? priority : null,
    });
  }
  return plan;
}

// The parts of a text and then more. The list is added to in place when this state of the text is its latest;
// otherwise (a reducer run again on the same state) the parts already after count are used when they are the same,
// and else the list is copied first.
function grownBy(t: TextParts, more: string[]): TextParts {
  let parts = t.parts;
  if (parts.length !== t.count) {
    if (parts.length >= t.count + more.length && more.every((m, k) => parts[t.count + k] === m))
      return { parts, count: t.count + more.length };
    parts = parts.slice(0, t.count);
  }
  for (const m of more) parts.push(m);
  return { parts, count: parts.length };
}

// more: the text as the pieces it came in (a long update's pieces, see bridge.ts textPiecesOf); text is their join.
function appendText(items: TurnItem[], kind: "text" | "thought", text: string, more: string[] = [text]): TurnItem[] {
  const last = items[items.length - 1];
  if (kind === "thought") {
    if (last && last.kind === kind) return [...items.slice(0, -1), { kind, text: last.text + text }];
    return [...items, { kind, text }];
  }
  // The whole text is joined by reference (the engine copies nothing until it is read); its parts are kept.
  if (last && last.kind === kind)
    return [...items.slice(0, -1), { kind, text: last.text + text, grown: grownBy(textParts(last), more) }];
  return [...items, { kind, text, grown: { parts: more.slice(), count: more.length } }];
}

function applyToolCall(items: TurnItem[], update: AcpSessionUpdate): TurnItem[] {
  const id = toolCallId(update.rawJson);
  let at = -1;
  if (id !== null) at = items.findIndex((i) => i.kind === "tool" && i.call.id === id);
  else {
    // An update without an id can only be about the latest tool call.
    for (let i = items.length - 1; i >= 0 && at < 0; i--) if (items[i].kind === "tool") at = i;
    if (at >= 0 && isNewToolCall(update)) at = -1;
  }
  const details = toolDetails(update.rawJson);
  if (at < 0) {
    const call: ToolCall = {
      id: id ?? `tool-${items.length}`,
      title: update.toolName,
      status: update.status,
      ...details,
    };
    return [...items, { kind: "tool", call }];
  }
  const old = (items[at] as { kind: "tool"; call: ToolCall }).call;
  const call: ToolCall = {
    ...old,
    title: update.toolName ?? old.title,
    status: update.status ?? old.status,
    ...details,
  };
  return items.map((item, i) => (i === at ? { kind: "tool", call } : item));
}

// The tool call a permission request is about ("toolCall" of the request's params).
function permissionRequest(rawJson: string): PermissionRequest {
  const params = updateRecord(rawJson);
  const call = params && isRecord(params.toolCall) ? params.toolCall : null;
  return { title: call ? stringField(call, "title") : null, toolKind: call ? stringField(call, "kind") : null };
}

function isNewToolCall(update: AcpSessionUpdate): boolean {
  return updateRecord(update.rawJson)?.sessionUpdate === "tool_call";
}

function applyUpdate(session: SessionChat, update: AcpSessionUpdate): SessionChat {
  if (update.type === "clarification") return { ...session, clarification: { state: "loading" } };
  const plan = update.type === "plan" ? planEntries(update.rawJson) : null;
  // A message chunk without text brings a block of another kind (an image, a link, a file), shown as a line.
  const part = update.type === "agent_message_chunk" && update.text === null ? messageContent(update.rawJson) : null;
  const changesTurn =
    plan !== null ||
    part !== null ||
    (update.type === "agent_message_chunk" && update.text !== null) ||
    (update.type === "agent_thought_chunk" && update.text !== null) ||
    update.type === "tool_call" ||
    update.type === "permission_request" ||
    (update.type === "turn_finished" && update.stopReason !== null);
  if (!changesTurn) return session;

  // Updates belong to the running turn, else to the latest one; without any turn they open one of their own.
  let turns = session.turns;
  let agentTurns = session.agentTurns;
  let at = -1;
  for (let i = turns.length - 1; i >= 0 && at < 0; i--) if (turns[i].running) at = i;
  if (at < 0) at = turns.length - 1;
  if (at < 0) {
    agentTurns += 1;
    turns = [newTurn(`agent-${agentTurns}`, null, [], false)];
    at = 0;
  }
  const turn = turns[at];
  let changed: Turn;
  switch (update.type) {
    case "agent_message_chunk":
      changed =
        update.text !== null
          ? { ...turn, items: appendText(turn.items, "text", update.text, textPiecesOf(update)) }
          : { ...turn, items: [...turn.items, { kind: "content", part: part as ContentPart }] };
      break;
    case "agent_thought_chunk":
      changed = { ...turn, items: appendText(turn.items, "thought", update.text as string) };
      break;
    case "tool_call":
      changed = { ...turn, items: applyToolCall(turn.items, update) };
      break;
    case "plan":
      changed = { ...turn, plan };
      break;
    case "permission_request":
      changed = { ...turn, items: [...turn.items, { kind: "permission", request: permissionRequest(update.rawJson) }] };
      break;
    default:
      // The turn itself ends with the prompt's answer; this only tells the reason early.
      changed = turn.stopReason === null ? { ...turn, stopReason: update.stopReason } : turn;
  }
  return { ...session, agentTurns, turns: turns.map((t, i) => (i === at ? changed : t)) };
}

// The update with another text, made of the given pieces (kept beside it as the bridge keeps a long text's, see
// ipc.ts fieldPieces). Its other fields are copied as they are defined, not read: the raw JSON of a long update is
// only made when it is read (a pass over all of its text), and the update of a joined text has no use for the first
// chunk's.
function withText(u: AcpSessionUpdate, text: string, pieces: string[]): AcpSessionUpdate {
  const fields = Object.getOwnPropertyDescriptors(u);
  fields.text = { value: text, writable: true, enumerable: true, configurable: true };
  (fields as Record<PropertyKey, PropertyDescriptor>)[FIELD_PIECES] = { value: { text: pieces }, configurable: true };
  return Object.defineProperties({}, fields) as AcpSessionUpdate;
}

// A batch of updates in arrival order. Runs of message or thought chunks are joined first and appended once, so
// that a batch of many small chunks costs one append. A long chunk's pieces stay pieces: short chunks are joined
// into one piece between them.
function applyUpdates(session: SessionChat, updates: AcpSessionUpdate[]): SessionChat {
  let short: string[] = [];
  let pieces: string[] = [];
  let partsOf: AcpSessionUpdate | null = null;
  const joinShort = () => {
    if (short.length > 0) pieces.push(short.join(""));
    short = [];
  };
  const flush = (s: SessionChat) => {
    if (!partsOf) return s;
    joinShort();
    // The run's text is joined by reference, as the item's is.
    let text = "";
    for (const p of pieces) text += p;
    const joined = withText(partsOf, text, pieces);
    pieces = [];
    partsOf = null;
    return applyUpdate(s, joined);
  };
  let s = session;
  for (const u of updates) {
    const chunk = (u.type === "agent_message_chunk" || u.type === "agent_thought_chunk") && u.text !== null;
    if (partsOf && (!chunk || u.type !== partsOf.type)) s = flush(s);
    if (chunk) {
      partsOf ??= u;
      const long = textPiecesOf(u);
      if (long.length > 1) {
        joinShort();
        for (const p of long) pieces.push(p);
      } else short.push(u.text as string);
    } else s = applyUpdate(s, u);
  }
  return flush(s);
}

// When the adapter ends, its sessions end with it: a running turn ends with the reason, an open question goes, and
// the session is kept for reading under a key of its own.
let closedSeq = 0;
// A text item as one string: the parts it grew by joined once. A closed session's answers take no more text, so
// they keep their text once, as one string, instead of as the joined text beside its thousands of parts (a streamed
// answer's parts are as many as its updates, each a string of its own).
function compactText(item: TurnItem): TurnItem {
  if (item.kind !== "text" || item.grown === undefined) return item;
  const { parts, count } = item.grown;
  return { kind: "text", text: count === 1 ? parts[0] : parts.slice(0, count).join("") };
}

function closeSession(s: SessionChat, reason: string): SessionChat {
  const turns = s.turns.map((t) => {
    const grown = t.items.some((i) => i.kind === "text" && i.grown !== undefined);
    const items = grown ? t.items.map(compactText) : t.items;
    if (t.running) return { ...t, items, running: false, cancelling: false, error: failed(null, reason) };
    return grown ? { ...t, items } : t;
  });
  return { ...s, id: `${s.id}~closed-${++closedSeq}`, closed: true, turns, clarification: null };
}

function withSession(state: ChatState, sessionId: string, change: (s: SessionChat) => SessionChat): ChatState {
  let found = false;
  const sessions = state.sessions.map((s) => {
    if (s.id !== sessionId || s.closed) return s;
    found = true;
    return change(s);
  });
  return found ? { ...state, sessions } : state;
}

function withTurn(state: ChatState, sessionId: string, turnId: string, change: (t: Turn) => Turn): ChatState {
  return withSession(state, sessionId, (s) => ({
    ...s,
    turns: s.turns.map((t) => (t.id === turnId && t.running ? change(t) : t)),
  }));
}

// At the end of a turn a question that was answered, or turned out not to be pending, is put away; one still
// open stays, with any failure to read or answer it.
function settled(state: ChatState, sessionId: string): ChatState {
  return withSession(state, sessionId, (s) =>
    s.clarification?.state === "answered" || s.clarification?.state === "none" ? { ...s, clarification: null } : s,
  );
}

export function chatReducer(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case "sessionCreated":
      // The session of an adapter that has ended since it was asked for ended with it: none is opened, nor is it
      // taken for a session of the adapter that runs now.
      if (action.run !== state.run) return state;
      if (state.sessions.some((s) => s.id === action.sessionId)) return { ...state, current: action.sessionId };
      return {
        ...state,
        sessions: [
          ...state.sessions,
          {
            id: action.sessionId,
            agentSessionId: action.sessionId,
            closed: false,
            turns: [],
            agentTurns: 0,
            clarification: null,
          },
        ],
        current: action.sessionId,
      };
    case "sessionSelected":
      return state.sessions.some((s) => s.id === action.sessionId) ? { ...state, current: action.sessionId } : state;
    case "promptSent":
      return withSession(state, action.sessionId, (s) => ({
        ...s,
        turns: [...s.turns, newTurn(action.turnId, action.text, action.attachments, true)],
        clarification: null,
      }));
    case "update":
      return withSession(state, action.sessionId, (s) => applyUpdate(s, action.update));
    case "updates":
      return withSession(state, action.sessionId, (s) => applyUpdates(s, action.updates));
    case "adapterEnded": {
      const run = state.run + 1;
      if (!state.sessions.some((s) => !s.closed)) return { ...state, run };
      let current = state.current;
      const sessions = state.sessions.map((s) => {
        if (s.closed) return s;
        const closed = closeSession(s, action.reason);
        if (s.id === current) current = closed.id;
        return closed;
      });
      return { sessions, current, run };
    }
    case "promptAnswered":
      return withTurn(settled(state, action.sessionId), action.sessionId, action.turnId, (t) => ({
        ...t,
        running: false,
        cancelling: false,
        stopReason: action.stopReason,
      }));
    case "promptFailed":
      return withTurn(settled(state, action.sessionId), action.sessionId, action.turnId, (t) => ({
        ...t,
        running: false,
        cancelling: false,
        error: action.error,
      }));
    case "cancelRequested":
    case "cancelFailed":
      return withSession(state, action.sessionId, (s) => {
        const turn = runningTurn(s);
        if (!turn) return s;
        const cancelling = action.type === "cancelRequested";
        return { ...s, turns: s.turns.map((t) => (t === turn ? { ...t, cancelling } : t)) };
      });
    case "clarificationLoaded":
      return withSession(state, action.sessionId, (s) => ({
        ...s,
        clarification: action.pending ? { state: "open", pending: action.pending, error: null } : { state: "none" },
      }));
    case "clarificationFailed":
      return withSession(state, action.sessionId, (s) => ({
        ...s,
        clarification: { state: "failed", error: action.error },
      }));
    case "clarificationSending":
      return withSession(state, action.sessionId, (s) =>
        s.clarification?.state === "open"
          ? { ...s, clarification: { state: "sending", pending: s.clarification.pending } }
          : s,
      );
    case "clarificationAnswered":
      return withSession(state, action.sessionId, (s) => {
        if (s.clarification?.state !== "sending") return s;
        const pending = s.clarification.pending;
        return {
          ...s,
          clarification: action.ok
            ? { state: "answered", pending }
            : { state: "open", pending, error: failed(null, "The agent did not accept this answer.") },
        };
      });
    case "clarificationSendFailed":
      return withSession(state, action.sessionId, (s) =>
        s.clarification?.state === "sending"
          ? { ...s, clarification: { state: "open", pending: s.clarification.pending, error: action.error } }
          : s,
      );
    case "clarificationDismissed":
      return withSession(state, action.sessionId, (s) => {
        if (s.clarification?.state === "failed") return { ...s, clarification: null };
        if (s.clarification?.state === "open") return { ...s, clarification: { ...s.clarification, error: null } };
        return s;
      });
  }
}
