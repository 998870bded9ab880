// The pet's snapshot of the chat, the throttle of its pushes, and how the overlay reads a snapshot back.
import { describe, expect, it } from "vitest";
import type { PetStatePush } from "../bridge";
import { FakeClock } from "../test/fakeClock";
import { chatReducer, initialChat, type ChatAction, type ChatState } from "./chat";
import { answersFinished, petStateOf, PetStatePusher, petViewOf } from "./pet";
import { update } from "../test/fakeBridge";
import { failed } from "./failureText";

const question = { question: "Which one?", choices: null, allowFreeText: true, allowMultiple: false };
const pending = { ...question, clarificationId: "c1", questions: null };

function chatAfter(...actions: ChatAction[]): ChatState {
  return actions.reduce(chatReducer, initialChat);
}

const opened: ChatAction = { type: "sessionCreated", sessionId: "s1", run: 0 };
const sent: ChatAction = { type: "promptSent", sessionId: "s1", turnId: "t1", text: "hi", attachments: [] };
const answered: ChatAction = { type: "promptAnswered", sessionId: "s1", turnId: "t1", stopReason: "end_turn" };

describe("petStateOf", () => {
  it.each<[string, ChatAction[], boolean, Partial<PetStatePush>]>([
    ["no chat at all", [], false, { busy: false, awaiting: false, unread: false, activity: null }],
    ["a turn just sent", [opened, sent], false, { busy: true, awaiting: false, activity: "Thinking" }],
    [
      "a turn streaming its answer",
      [opened, sent, { type: "update", sessionId: "s1", update: update("agent_message_chunk", { text: "He" }) }],
      false,
      { busy: true, activity: "Answering" },
    ],
    [
      "a turn using a tool",
      [opened, sent, { type: "update", sessionId: "s1", update: update("tool_call", { toolName: "web search" }) }],
      false,
      { busy: true, activity: "Using web search" },
    ],
    [
      "an open question, which comes before the work",
      [opened, sent, { type: "clarificationLoaded", sessionId: "s1", pending }],
      false,
      { busy: true, awaiting: true, activity: "Waiting for your answer" },
    ],
    [
      "a question still being read is not yet open",
      [opened, sent, { type: "update", sessionId: "s1", update: update("clarification") }],
      false,
      { busy: true, awaiting: false },
    ],
    ["a finished turn, seen", [opened, sent, answered], false, { busy: false, unread: false, activity: null }],
    [
      "a finished turn, unseen",
      [opened, sent, answered],
      true,
      { busy: false, unread: true, activity: "A new answer" },
    ],
    [
      "a session closed with its adapter is no longer busy",
      [opened, sent, { type: "adapterEnded", reason: "the agent was stopped" }],
      false,
      { busy: false, awaiting: false },
    ],
  ])("%s", (_, actions, unread, expected) => {
    expect(petStateOf(chatAfter(...actions), unread, null)).toMatchObject(expected);
  });

  it("names the ready agent in info, and has exactly the five keys", () => {
    const state = petStateOf(initialChat, false, "vantor-agent");
    expect(Object.keys(state).sort()).toEqual(["activity", "awaiting", "busy", "info", "unread"]);
    expect(state.info).toEqual({ agent: "vantor-agent" });
    expect(petStateOf(initialChat, false, null).info).toBeNull();
  });
});

describe("answersFinished", () => {
  const running = chatAfter(opened, sent);
  it.each<[string, ChatState, ChatState, number]>([
    ["an answered turn", running, chatAfter(opened, sent, answered), 1],
    [
      "a failed prompt is no answer",
      running,
      chatAfter(opened, sent, {
        type: "promptFailed",
        sessionId: "s1",
        turnId: "t1",
        error: failed(null, "broken pipe"),
      }),
      0,
    ],
    ["a turn that ended with its adapter", running, chatAfter(opened, sent, { type: "adapterEnded", reason: "x" }), 0],
    ["a turn still running", running, running, 0],
    ["a turn that had ended already", chatAfter(opened, sent, answered), chatAfter(opened, sent, answered), 0],
  ])("%s", (_, before, after, count) => {
    expect(answersFinished(before, after)).toBe(count);
  });
});

describe("PetStatePusher", () => {
  const idle: PetStatePush = { info: null, activity: null, busy: false, awaiting: false, unread: false };
  const busy = (activity: string): PetStatePush => ({ ...idle, busy: true, activity });

  function setUp() {
    const clock = new FakeClock();
    const pushed: PetStatePush[] = [];
    const pusher = new PetStatePusher((s) => pushed.push(s), clock, 100);
    return { clock, pushed, pusher };
  }

  it("pushes the first snapshot at once and keeps the rest to one per interval, the latest winning", () => {
    const { clock, pushed, pusher } = setUp();
    pusher.offer(idle);
    expect(pushed).toEqual([idle]);
    for (let i = 0; i < 30; i++) {
      clock.advance(3);
      pusher.offer(busy(`step ${i}`));
    }
    expect(pushed).toEqual([idle]); // 90 ms after the first push
    clock.advance(10);
    expect(pushed).toEqual([idle, busy("step 29")]);
    // Two hundred changes over two seconds: ten pushes a second and the first, none closer than the interval.
    const times: number[] = [];
    const timed = new PetStatePusher(() => times.push(clock.now()), clock, 100);
    for (let i = 0; i < 200; i++) {
      timed.offer(busy(`tick ${i}`));
      clock.advance(10);
    }
    expect(times.length).toBe(21);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(100);
  });

  it("drops a snapshot equal to the last one pushed, unless forced", () => {
    const { clock, pushed, pusher } = setUp();
    pusher.offer(idle);
    clock.advance(500);
    pusher.offer({ ...idle });
    expect(pushed).toHaveLength(1);
    pusher.offer(busy("Thinking"));
    expect(pushed).toHaveLength(2);
    // A change and its undoing within one interval push nothing new.
    pusher.offer(idle);
    pusher.offer(busy("Thinking"));
    clock.advance(100);
    expect(pushed).toHaveLength(2);
    // Forced (the pet was just shown): pushed again although unchanged, still no closer than the interval.
    pusher.offer(busy("Thinking"), { force: true });
    expect(pushed).toHaveLength(3);
    pusher.offer(busy("Thinking"), { force: true });
    expect(pushed).toHaveLength(3);
    clock.advance(100);
    expect(pushed).toEqual([idle, busy("Thinking"), busy("Thinking"), busy("Thinking")]);
  });

  it("pushes nothing after stop", () => {
    const { clock, pushed, pusher } = setUp();
    pusher.offer(idle);
    pusher.offer(busy("Thinking"));
    pusher.stop();
    clock.advance(1000);
    expect(pushed).toEqual([idle]);
    expect(clock.waiting).toBe(0);
  });
});

describe("petViewOf", () => {
  it.each<[string, unknown, ReturnType<typeof petViewOf>]>([
    ["nothing yet", null, { mood: "idle", says: null, agent: null }],
    [
      "a question first",
      { busy: true, awaiting: true, unread: true, activity: "Waiting for your answer", info: { agent: "a" } },
      { mood: "awaiting", says: "Waiting for your answer", agent: "a" },
    ],
    [
      "work before news",
      { busy: true, awaiting: false, unread: true, activity: "Thinking", info: null },
      {
        mood: "busy",
        says: "Thinking",
        agent: null,
      },
    ],
    [
      "news",
      { busy: false, awaiting: false, unread: true, activity: null, info: null },
      {
        mood: "unread",
        says: null,
        agent: null,
      },
    ],
    [
      "fields of the wrong shape count as absent",
      { busy: "yes", awaiting: 1, unread: null, activity: { text: "x" }, info: "agent" },
      { mood: "idle", says: null, agent: null },
    ],
    [
      "an empty line says nothing",
      { busy: true, activity: "  ", info: null },
      { mood: "busy", says: null, agent: null },
    ],
  ])("%s", (_, push, view) => {
    expect(petViewOf(push as Partial<PetStatePush>)).toEqual(view);
  });
});
