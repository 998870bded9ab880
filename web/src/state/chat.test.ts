import { describe, expect, it } from "vitest";
import type { PendingClarification } from "../bridge";
import { update } from "../test/fakeBridge";
import { FIELD_PIECES } from "../ipc";
import {
  answerPieces,
  answerText,
  chatReducer,
  initialChat,
  toolCallId,
  type ChatAction,
  type ChatState,
  type Turn,
  type TurnItem,
} from "./chat";
import { chatMarkdown } from "./files";
import { failed } from "./failureText";

const S = "sess-1";

function run(...actions: ChatAction[]): ChatState {
  return actions.reduce(chatReducer, initialChat);
}

const opened: ChatAction[] = [
  { type: "sessionCreated", sessionId: S, run: 0 },
  { type: "promptSent", sessionId: S, turnId: "t1", text: "hi", attachments: [] },
];
const upd = (u: ReturnType<typeof update>): ChatAction => ({ type: "update", sessionId: S, update: u });
const toolParams = (sessionUpdate: string, toolCallId?: string) => ({
  sessionId: S,
  update: { sessionUpdate, toolCallId },
});

function turn(state: ChatState, at = -1) {
  const turns = state.sessions[0].turns;
  return turns[at < 0 ? turns.length + at : at];
}

// The turn's items as they read, once each text item's parts are checked to make its text.
function itemsOf(t: Turn): TurnItem[] {
  return t.items.map((i) => {
    if (i.kind !== "text") return i;
    const { grown, ...rest } = i;
    if (grown) expect(grown.parts.slice(0, grown.count).join("")).toBe(i.text);
    return rest;
  });
}

describe("streamed answer", () => {
  it("joins message chunks in arrival order and keeps thoughts apart", () => {
    const s = run(
      ...opened,
      upd(update("agent_thought_chunk", { text: "let me " })),
      upd(update("agent_thought_chunk", { text: "think" })),
      upd(update("agent_message_chunk", { text: "Hel" })),
      upd(update("agent_message_chunk", { text: "lo" })),
      upd(update("agent_message_chunk", { text: " there" })),
    );
    expect(itemsOf(turn(s))).toEqual([
      { kind: "thought", text: "let me think" },
      { kind: "text", text: "Hello there" },
    ]);
    expect(answerText(turn(s))).toBe("Hello there");
  });

  it("ignores chunks without text, plans and other updates", () => {
    const s = run(
      ...opened,
      upd(update("agent_message_chunk")),
      upd(update("plan")),
      upd(update("other", { text: "x" })),
    );
    expect(itemsOf(turn(s))).toEqual([]);
  });

  it("ends the turn with the prompt's answer; a turn-finished notice only tells the reason early", () => {
    let s = run(...opened, upd(update("turn_finished", { stopReason: "end_turn" })));
    expect(turn(s)).toMatchObject({ running: true, stopReason: "end_turn" });
    s = chatReducer(s, { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "max_tokens" });
    expect(turn(s)).toMatchObject({ running: false, stopReason: "max_tokens" });
  });

  it("puts updates outside a running turn on the latest turn, or on a turn of the agent's own", () => {
    let s = run(
      { type: "sessionCreated", sessionId: S, run: 0 },
      upd(update("agent_message_chunk", { text: "unasked" })),
    );
    expect(turn(s)).toMatchObject({ id: "agent-1", prompt: null, running: false });
    s = run(
      ...opened,
      { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "end_turn" },
      upd(update("agent_message_chunk", { text: "late" })),
    );
    expect(s.sessions[0].turns).toHaveLength(1);
    expect(answerText(turn(s))).toBe("late");
  });

  it("leaves sessions it does not know alone", () => {
    const s = run(...opened);
    expect(
      chatReducer(s, { type: "update", sessionId: "other", update: update("agent_message_chunk", { text: "x" }) }),
    ).toBe(s);
  });

  it("keeps the failure of a prompt on its turn", () => {
    const s = run(...opened, {
      type: "promptFailed",
      sessionId: S,
      turnId: "t1",
      error: failed(null, "session/prompt: write newline"),
    });
    expect(turn(s)).toMatchObject({
      running: false,
      error: failed(null, "session/prompt: write newline"),
      stopReason: null,
    });
  });
});

describe("content other than text", () => {
  const chunk = (content: unknown) =>
    update("agent_message_chunk", {
      params: { sessionId: S, update: { sessionUpdate: "agent_message_chunk", content } },
    });

  it.each<[string, unknown, unknown]>([
    [
      "an image, without its data",
      { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
      { kind: "image", mimeType: "image/png" },
    ],
    ["sound", { type: "audio", data: "UklGRg==", mimeType: "audio/wav" }, { kind: "audio", mimeType: "audio/wav" }],
    [
      "a link, by its title",
      { type: "resource_link", uri: "https://example.com/r.pdf", name: "r.pdf", title: "The report" },
      { kind: "link", uri: "https://example.com/r.pdf", name: "The report" },
    ],
    [
      "a link, by its name",
      { type: "resource_link", uri: "file:///work/a.md", name: "a.md" },
      { kind: "link", uri: "file:///work/a.md", name: "a.md" },
    ],
    [
      "an embedded file",
      { type: "resource", resource: { uri: "file:///work/n.md", text: "# N", mimeType: "text/markdown" } },
      { kind: "resource", uri: "file:///work/n.md", mimeType: "text/markdown" },
    ],
    ["a kind the page does not know", { type: "video", uri: "x" }, { kind: "unknown", type: "video" }],
  ])("%s is a line of its own between the text around it", (_, content, part) => {
    const s = run(
      ...opened,
      upd(update("agent_message_chunk", { text: "Here: " })),
      upd(chunk(content)),
      upd(update("agent_message_chunk", { text: "that was it" })),
    );
    expect(itemsOf(turn(s))).toEqual([
      { kind: "text", text: "Here: " },
      { kind: "content", part },
      { kind: "text", text: "that was it" },
    ]);
    expect(answerText(turn(s))).toBe("Here: that was it");
    const batched = run(...opened, {
      type: "updates",
      sessionId: S,
      updates: [
        update("agent_message_chunk", { text: "Here: " }),
        chunk(content),
        update("agent_message_chunk", { text: "that was it" }),
      ],
    });
    expect(batched).toEqual(s);
  });
});

describe("the answer's text across tool calls", () => {
  const tool = { kind: "tool", call: { id: "a", title: "Read file", status: "completed" } } as const;
  const text = (t: string) => ({ kind: "text", text: t }) as const;
  it.each<[string, TurnItem[], string]>([
    [
      "a blank line between parts a tool call separates",
      [text("I will read the file."), tool, text("It lists three tasks.")],
      "I will read the file.\n\nIt lists three tasks.",
    ],
    ["a part ending its line gets one more", [text("Reading:\n"), tool, text("Done.")], "Reading:\n\nDone."],
    ["a part ending with a blank line gets none", [text("Reading:\n\n"), tool, text("Done.")], "Reading:\n\nDone."],
    ["a tool call before any text adds nothing", [tool, text("Only this.")], "Only this."],
    ["nor one after the last text", [text("Only this."), tool], "Only this."],
    [
      "other content between parts joins them as before",
      [text("Here: "), { kind: "content", part: { kind: "image", mimeType: null } }, text("that")],
      "Here: that",
    ],
  ])("%s", (_, items, expected) => {
    const t = { ...turn(run(...opened)), items };
    expect(answerText(t)).toBe(expected);
    expect(chatMarkdown("S", [t])).toContain("## Agent\n\n" + expected + "\n");
  });

  it("also for a tool call that streamed in between", () => {
    const s = run(
      ...opened,
      upd(update("agent_message_chunk", { text: "I will read the file." })),
      upd(update("tool_call", { toolName: "Read file", status: "pending", params: toolParams("tool_call", "a") })),
      upd(update("agent_message_chunk", { text: "It lists " })),
      upd(update("tool_call", { status: "completed", params: toolParams("tool_call_update", "a") })),
      upd(update("agent_message_chunk", { text: "three tasks." })),
    );
    expect(answerText(turn(s))).toBe("I will read the file.\n\nIt lists three tasks.");
  });
});

describe("tool calls", () => {
  it("follows each call by its id, keeping what a later update leaves out", () => {
    const s = run(
      ...opened,
      upd(update("tool_call", { toolName: "Read file", status: "pending", params: toolParams("tool_call", "a") })),
      upd(update("tool_call", { toolName: "Search", status: "pending", params: toolParams("tool_call", "b") })),
      upd(update("agent_message_chunk", { text: "…" })),
      upd(update("tool_call", { status: "in_progress", params: toolParams("tool_call_update", "a") })),
      upd(update("tool_call", { status: "completed", params: toolParams("tool_call_update", "a") })),
      upd(
        update("tool_call", { toolName: "Search web", status: "failed", params: toolParams("tool_call_update", "b") }),
      ),
    );
    expect(itemsOf(turn(s))).toEqual([
      { kind: "tool", call: { id: "a", title: "Read file", status: "completed" } },
      { kind: "tool", call: { id: "b", title: "Search web", status: "failed" } },
      { kind: "text", text: "…" },
    ]);
  });

  it("shows what a call produced and where, each kept until an update brings it anew", () => {
    // The native side reads the title and the status out of the record; content and locations are the page's to read.
    const tool = (sessionUpdate: string, status: string, fields: object) =>
      upd(
        update("tool_call", {
          toolName: sessionUpdate === "tool_call" ? "Edit notes" : undefined,
          status,
          params: { sessionId: S, update: { sessionUpdate, toolCallId: "a", status, ...fields } },
        }),
      );
    const text = (t: string) => ({ type: "content", content: { type: "text", text: t } });
    const locations = [
      { path: "/work/notes.md", line: 3 },
      { path: "/work/todo.md", line: null },
    ];
    let s = run(
      ...opened,
      tool("tool_call", "pending", {
        content: [text("Reading the file"), { type: "terminal", terminalId: "term-1" }, { type: "stream" }],
        locations: [{ path: "/work/notes.md", line: 3 }, { path: "/work/todo.md" }, { line: 9 }],
      }),
      tool("tool_call_update", "in_progress", {}),
    );
    const call = () => (turn(s).items[0] as { kind: "tool"; call: unknown }).call;
    expect(call()).toEqual({
      id: "a",
      title: "Edit notes",
      status: "in_progress",
      content: [
        { kind: "text", text: "Reading the file" },
        { kind: "terminal", terminalId: "term-1" },
        { kind: "unknown", type: "stream" },
      ],
      locations,
    });
    s = chatReducer(
      s,
      tool("tool_call_update", "completed", {
        content: [{ type: "diff", path: "/work/notes.md", oldText: "a", newText: "b" }],
      }),
    );
    expect(call()).toEqual({
      id: "a",
      title: "Edit notes",
      status: "completed",
      content: [{ kind: "diff", path: "/work/notes.md" }],
      locations,
    });
  });

  it("without ids, an update changes the latest call and a new call adds one", () => {
    const s = run(
      ...opened,
      upd(update("tool_call", { toolName: "One", status: "pending", params: toolParams("tool_call") })),
      upd(update("tool_call", { toolName: "Two", status: "pending", params: toolParams("tool_call") })),
      upd(update("tool_call", { status: "completed", params: toolParams("tool_call_update") })),
    );
    expect(turn(s).items.map((i) => (i.kind === "tool" ? [i.call.title, i.call.status] : null))).toEqual([
      ["One", "pending"],
      ["Two", "completed"],
    ]);
  });

  it.each([
    ['{"sessionId":"s","update":{"toolCallId":"x"}}', "x"],
    ['{"toolCallId":"y"}', "y"],
    ['{"update":"text","toolCallId":"z"}', null],
    ['{"update":{"toolCallId":7}}', null],
    ["null", null],
    ["not json", null],
  ])("reads the tool call id of %s", (raw, id) => {
    expect(toolCallId(raw)).toBe(id);
  });
});

describe("permission requests", () => {
  // As the native side passes on a permission request it answered: the request's own params.
  const asked = (toolCall: unknown) => ({
    ...update("other", { params: { sessionId: S, toolCall, options: [] } }),
    type: "permission_request" as const,
    method: "session/request_permission",
  });

  it("shows each request as an item of the running turn, after what came before it", () => {
    const s = run(
      ...opened,
      upd(update("agent_message_chunk", { text: "I will clean up." })),
      upd(asked({ toolCallId: "c1", title: "Delete everything", kind: "delete" })),
      upd(asked("not a record")),
    );
    expect(itemsOf(turn(s))).toEqual([
      { kind: "text", text: "I will clean up." },
      { kind: "permission", request: { title: "Delete everything", toolKind: "delete" } },
      { kind: "permission", request: { title: null, toolKind: null } },
    ]);
  });

  it("opens a turn of its own outside one of ours", () => {
    const s = run(
      { type: "sessionCreated", sessionId: S, run: 0 },
      upd(asked({ title: "Run rm -rf /", kind: "execute" })),
    );
    expect(turn(s).prompt).toBeNull();
    expect(itemsOf(turn(s))).toEqual([{ kind: "permission", request: { title: "Run rm -rf /", toolKind: "execute" } }]);
  });
});

describe("clarification", () => {
  const pending: PendingClarification = {
    clarificationId: "c1",
    question: "Which file?",
    choices: ["a.txt", "b.txt"],
    allowFreeText: false,
    allowMultiple: false,
    questions: null,
  };
  const asked = [...opened, upd(update("clarification", { text: "Which file?" }))];
  const clar = (s: ChatState) => s.sessions[0].clarification;

  it("waits for the session status, then is open with the pending question", () => {
    expect(clar(run(...asked))).toEqual({ state: "loading" });
    expect(clar(run(...asked, { type: "clarificationLoaded", sessionId: S, pending }))).toEqual({
      state: "open",
      pending,
      error: null,
    });
    expect(clar(run(...asked, { type: "clarificationLoaded", sessionId: S, pending: null }))).toEqual({
      state: "none",
    });
    expect(
      clar(run(...asked, { type: "clarificationFailed", sessionId: S, error: failed(null, "session/status: x") })),
    ).toEqual({
      state: "failed",
      error: failed(null, "session/status: x"),
    });
  });

  it("is answered once the agent accepts; refused or failed answers reopen it with the reason", () => {
    const sending = [
      ...asked,
      { type: "clarificationLoaded", sessionId: S, pending } as ChatAction,
      { type: "clarificationSending", sessionId: S } as ChatAction,
    ];
    expect(clar(run(...sending))).toEqual({ state: "sending", pending });
    expect(clar(run(...sending, { type: "clarificationAnswered", sessionId: S, ok: true }))).toEqual({
      state: "answered",
      pending,
    });
    expect(clar(run(...sending, { type: "clarificationAnswered", sessionId: S, ok: false }))).toMatchObject({
      state: "open",
      error: failed(null, "The agent did not accept this answer."),
    });
    expect(
      clar(run(...sending, { type: "clarificationSendFailed", sessionId: S, error: failed(null, "gone") })),
    ).toMatchObject({
      state: "open",
      error: failed(null, "gone"),
    });
  });

  it("an answered question is put away when the turn ends; an open one stays", () => {
    const loaded = [...asked, { type: "clarificationLoaded", sessionId: S, pending } as ChatAction];
    const end: ChatAction = { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "end_turn" };
    expect(
      clar(
        run(
          ...loaded,
          { type: "clarificationSending", sessionId: S },
          { type: "clarificationAnswered", sessionId: S, ok: true },
          end,
        ),
      ),
    ).toBeNull();
    expect(clar(run(...loaded, end))).toMatchObject({ state: "open" });
  });
});

describe("cancel", () => {
  it("marks the running turn until the prompt answers with its reason", () => {
    let s = run(...opened, { type: "cancelRequested", sessionId: S });
    expect(turn(s)).toMatchObject({ running: true, cancelling: true });
    s = chatReducer(s, { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "cancelled" });
    expect(turn(s)).toMatchObject({ running: false, cancelling: false, stopReason: "cancelled" });
  });

  it("a failed cancel leaves the turn running as before", () => {
    const s = run(...opened, { type: "cancelRequested", sessionId: S }, { type: "cancelFailed", sessionId: S });
    expect(turn(s)).toMatchObject({ running: true, cancelling: false });
  });
});

describe("adapter restart", () => {
  it("closes the old adapter's sessions, ends their running turn, and keeps a reused id apart", () => {
    let s = run(...opened, upd(update("agent_message_chunk", { text: "old answer" })));
    s = chatReducer(s, { type: "adapterEnded", reason: "adapter closed: stdout closed" });
    const old = s.sessions[0];
    expect(old).toMatchObject({ agentSessionId: S, closed: true, clarification: null });
    expect(old.id).not.toBe(S);
    expect(turn(s)).toMatchObject({ running: false, error: failed(null, "adapter closed: stdout closed") });
    expect(s.current).toBe(old.id);

    // The new adapter hands out the same id: a session of its own, and its updates stay in it.
    s = chatReducer(s, { type: "sessionCreated", sessionId: S, run: 1 });
    s = chatReducer(s, upd(update("agent_message_chunk", { text: "new answer" })));
    s = chatReducer(s, { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "end_turn" });
    expect(s.sessions.map((x) => [x.agentSessionId, x.closed])).toEqual([
      [S, true],
      [S, false],
    ]);
    expect(s.current).toBe(S);
    expect(answerText(s.sessions[0].turns[0])).toBe("old answer");
    expect(s.sessions[0].turns[0].stopReason).toBeNull();
    expect(s.sessions[1].turns.map(answerText)).toEqual(["new answer"]);
  });

  it("keeps a closed session's answers as one string each, read the same by Copy and Export", () => {
    const chunks = Array.from({ length: 500 }, (_, k) => `word ${k} `);
    let s = run(
      ...opened,
      ...chunks.slice(0, 250).map((text) => upd(update("agent_message_chunk", { text }))),
      upd(update("tool_call", { toolName: "Read", params: toolParams("tool_call", "c1") })),
      ...chunks.slice(250).map((text) => upd(update("agent_message_chunk", { text }))),
      { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "end_turn" },
    );
    const before = turn(s);
    const text = answerText(before);
    const exported = chatMarkdown("Session 1", s.sessions[0].turns);
    s = chatReducer(s, { type: "adapterEnded", reason: "the agent was stopped" });
    const closed = turn(s);
    // No text item keeps its parts: each holds its text once.
    expect(closed.items.map((i) => (i.kind === "text" ? [i.text.length, i.grown] : i.kind))).toEqual([
      [chunks.slice(0, 250).join("").length, undefined],
      "tool",
      [chunks.slice(250).join("").length, undefined],
    ]);
    expect(answerPieces(closed)).toHaveLength(3);
    expect(answerText(closed)).toBe(text);
    expect(chatMarkdown("Session 1", s.sessions[0].turns)).toBe(exported);
    expect(closed).toMatchObject({ running: false, stopReason: "end_turn", error: null });
  });

  // A session asked for (at run 0) whose answer comes after the adapter ended: whether the next adapter is up by
  // then or not, nothing is opened, and the old id is never taken for a session of the adapter that runs now.
  it.each<[string, ChatAction[]]>([
    ["before any session", []],
    ["with a session open", [opened[0]]],
  ])("opens no session whose answer comes after its adapter ended, %s", (_, before) => {
    const ended = run(...before, { type: "adapterEnded", reason: "the agent was stopped" });
    const late = chatReducer(ended, { type: "sessionCreated", sessionId: "s-late", run: 0 });
    expect(late).toEqual(ended);
    expect(late.sessions.filter((x) => !x.closed)).toEqual([]);
    // A session asked of the adapter that runs now opens.
    const now = chatReducer(late, { type: "sessionCreated", sessionId: "s-now", run: 1 });
    expect(now.sessions.filter((x) => !x.closed).map((x) => x.id)).toEqual(["s-now"]);
    expect(now.current).toBe("s-now");
  });

  it("a prompt's answer after its turn was ended by the adapter changes nothing", () => {
    const ended = run(...opened, {
      type: "promptFailed",
      sessionId: S,
      turnId: "t1",
      error: failed(null, "adapter closed: x"),
    });
    expect(chatReducer(ended, { type: "promptAnswered", sessionId: S, turnId: "t1", stopReason: "end_turn" })).toEqual(
      ended,
    );
  });
});

describe("plan", () => {
  const plan = (entries: unknown) =>
    upd(update("plan", { params: { sessionId: S, update: { sessionUpdate: "plan", entries } } }));

  it.each<[string, unknown, Array<[string, string]> | null]>([
    [
      "entries with their status",
      [
        { content: "Read", status: "completed", priority: "high" },
        { content: "Write", status: "in_progress" },
      ],
      [
        ["Read", "completed"],
        ["Write", "in_progress"],
      ],
    ],
    ["an entry without content is left out", [{ status: "pending" }, { content: "Go" }], [["Go", "pending"]]],
    ["an empty list empties the plan", [], []],
    ["no list is not a plan", "soon", null],
  ])("%s", (_, entries, shown) => {
    const s = run(...opened, plan(entries));
    expect(turn(s).plan?.map((e) => [e.content, e.status]) ?? null).toEqual(shown);
  });

  it("each plan update replaces the one before", () => {
    const s = run(
      ...opened,
      plan([{ content: "A", status: "pending" }]),
      plan([{ content: "A", status: "completed" }]),
    );
    expect(turn(s).plan).toEqual([{ content: "A", status: "completed", priority: null }]);
  });
});

describe("batches", () => {
  it("applies a batch as its updates one by one would be", () => {
    const updates = [
      update("agent_thought_chunk", { text: "hm" }),
      update("agent_message_chunk", { text: "a" }),
      update("agent_message_chunk", { text: "b" }),
      update("tool_call", { toolName: "T", status: "pending", params: toolParams("tool_call", "x") }),
      update("agent_message_chunk", { text: "c" }),
      update("agent_message_chunk"),
      update("agent_message_chunk", { text: "d" }),
    ];
    const one = run(...opened, ...updates.map(upd));
    const batched = run(...opened, { type: "updates", sessionId: S, updates });
    // The same texts, whatever parts they were taken in.
    const readable = (state: ChatState) => ({
      ...state,
      sessions: state.sessions.map((x) => ({ ...x, turns: x.turns.map((t) => ({ ...t, items: itemsOf(t) })) })),
    });
    expect(readable(batched)).toEqual(readable(one));
    expect(turn(batched).items.map((i) => i.kind)).toEqual(["thought", "text", "tool", "text"]);
  });

  it("joins chunks without reading their raw JSON, which a long event makes only when it is read", () => {
    // As the bridge hands a long chunk: its raw JSON an accessor that makes it.
    const unread = (text: string) => {
      const u = update("agent_message_chunk", { text });
      Object.defineProperty(u, "rawJson", {
        get: () => {
          throw new Error("raw JSON read");
        },
        enumerable: true,
        configurable: true,
      });
      return u;
    };
    const s = run(...opened, {
      type: "updates",
      sessionId: S,
      updates: [unread("a long "), unread("answer"), update("agent_thought_chunk", { text: "hm" }), unread("!")],
    });
    expect(itemsOf(turn(s))).toEqual([
      { kind: "text", text: "a long answer" },
      { kind: "thought", text: "hm" },
      { kind: "text", text: "!" },
    ]);
  });
});

describe("an answer's text by its parts", () => {
  // A long update as the bridge gives it: its text joined, and the pieces it came in beside it.
  const long = (...pieces: string[]) => {
    const u = update("agent_message_chunk", { text: pieces.join("") });
    Object.defineProperty(u, FIELD_PIECES, { value: { text: pieces } });
    return u;
  };
  const grownOf = (state: ChatState, at = 0) => {
    const item = turn(state).items[at];
    if (item.kind !== "text" || !item.grown) throw new Error("no parts");
    return item.grown;
  };

  it("keeps a long update's pieces as parts, between short chunks joined into one", () => {
    const s = run(...opened, {
      type: "updates",
      sessionId: S,
      updates: [
        update("agent_message_chunk", { text: "a" }),
        update("agent_message_chunk", { text: "b" }),
        long("PQ", "RS"),
        update("agent_message_chunk", { text: "c" }),
      ],
    });
    const g = grownOf(s);
    expect(g.parts.slice(0, g.count)).toEqual(["ab", "PQ", "RS", "c"]);
    expect(itemsOf(turn(s))).toEqual([{ kind: "text", text: "abPQRSc" }]);
    const alone = run(...opened, upd(long("x", "y", "z")));
    expect(grownOf(alone).parts).toEqual(["x", "y", "z"]);
  });

  it("grows in one list that every state of the text shares, each reading its own part of it", () => {
    let s = run(...opened, upd(update("agent_message_chunk", { text: "one " })));
    const states = [s];
    for (const text of ["two ", "three"]) {
      s = chatReducer(s, upd(update("agent_message_chunk", { text })));
      states.push(s);
    }
    expect(grownOf(states[2]).parts).toBe(grownOf(states[0]).parts);
    expect(states.map((x) => answerPieces(turn(x)).join(""))).toEqual(["one ", "one two ", "one two three"]);
    // A state taken on twice (as a strict render does), then once more in another way: each reads as it should.
    const twice = [1, 2].map(() => chatReducer(states[1], upd(update("agent_message_chunk", { text: "three" }))));
    const other = chatReducer(states[1], upd(update("agent_message_chunk", { text: "else" })));
    expect([...twice, other, states[2]].map((x) => answerText(turn(x)))).toEqual([
      "one two three",
      "one two three",
      "one two else",
      "one two three",
    ]);
    for (const x of [...twice, other]) itemsOf(turn(x));
  });

  it("gives the same pieces as the whole text, the blank line after a tool call included", () => {
    const s = run(
      ...opened,
      upd(update("agent_message_chunk", { text: "ends with one line\n" })),
      upd(update("agent_message_chunk", { text: "\n" })),
      upd(update("tool_call", { toolName: "T", params: toolParams("tool_call", "x") })),
      upd(update("agent_message_chunk", { text: "after" })),
      upd(update("tool_call", { toolName: "U", params: toolParams("tool_call", "y") })),
      upd(long("la", "st")),
    );
    expect(answerPieces(turn(s)).join("")).toBe("ends with one line\n\nafter\n\nlast");
    expect(answerText(turn(s))).toBe("ends with one line\n\nafter\n\nlast");
  });
});
