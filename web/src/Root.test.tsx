// @vitest-environment jsdom
// The page against a fake bridge: what it calls, what it shows, and what it does with the native side's events.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { AuthUser, PendingClarification } from "./bridge";
import { fingerprint } from "./e2e";
import { Root } from "./Root";
import { nativeFailure, update } from "./test/fakeBridge";
import { byId, errorLine, mainPageAnswers, withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders } from "./test/wholePage";

allowForWholePageRenders();

const ada: AuthUser = { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };
const SID = "sess-1";

const { bridge, log, emit } = withFakeBridge((b) => mainPageAnswers(b).answer("acp_new_session", SID));

const ready = { kind: "ready", agentName: "vantor-agent", agentVersion: "1.0" };

async function renderMain() {
  render(<Root path="/index.html" />);
  await waitFor(() => expect(byId("acp-status").dataset.kind).toBe("idle"));
  await waitFor(() => expect(bridge.subscribed("auth:force-sign-out")).toBe(true));
}

async function openSession() {
  emit("acp:status", ready);
  fireEvent.click(byId("session-new"));
  await waitFor(() => expect(byId("chat-log")).toBeTruthy());
  expect(bridge.subscribed("acp:session-update:" + SID)).toBe(true);
  // The message box takes the keyboard once the shown session can take input, a render after the log appears.
  await waitFor(() => expect(document.activeElement).toBe(byId("message-input")));
}

function type(id: string, text: string) {
  fireEvent.change(byId(id), { target: { value: text } });
}

describe("account", () => {
  it("signs in with Google and shows the user", async () => {
    bridge.answer("auth_google_login", { success: true, user: ada, error: null });
    await renderMain();
    expect(byId("auth-user").textContent).toBe("Not signed in");
    fireEvent.click(byId("auth-sign-in"));
    await waitFor(() => expect(byId("auth-user").textContent).toContain("ada@example.com"));
    expect(byId("auth-sign-out")).toBeTruthy();
  });

  it("shows the sign-in failure from the answer", async () => {
    bridge.answer("auth_google_login", {
      success: false,
      user: null,
      error: "OAuth callback port 2890 is already in use",
    });
    await renderMain();
    fireEvent.click(byId("auth-sign-in"));
    await waitFor(() => expect(errorLine("auth-error")).toBe("Sign-in failed."));
  });

  it("signs out by itself when the native side says the session expired", async () => {
    bridge.answer("auth_get_user", ada).answer("auth_logout", null);
    await renderMain();
    await waitFor(() => expect(byId("auth-user").textContent).toContain("Ada"));
    emit("auth:force-sign-out", {});
    await waitFor(() => expect(byId("auth-user").textContent).toBe("Not signed in"));
    expect(bridge.callsOf("auth_logout")).toEqual([{ args: { expected_user: ada, skip_backend: true } }]);
    expect(byId("auth-notice").textContent).toMatch(/expired/);
    expect(log).toContain("E2E signed-out forced");
  });

  it("keeps the user after a failed sign-out, and says why", async () => {
    bridge.answer("auth_get_user", ada).fail("auth_logout", "remove auth.json: Device or resource busy");
    await renderMain();
    await waitFor(() => expect(byId("auth-user").textContent).toContain("Ada"));
    fireEvent.click(byId("auth-sign-out"));
    await waitFor(() => expect(errorLine("auth-error")).toMatch(/^Sign-out failed/));
    await act(async () => {});
    expect(byId("auth-user").textContent).toContain("Ada");
    expect((byId("auth-sign-out") as HTMLButtonElement).disabled).toBe(false);
  });

  it("says beside Sign in, on any screen, what a connector's link that came signed out needs", async () => {
    bridge.answer("auth_get_user", null);
    await renderMain();
    await waitFor(() => expect(bridge.subscribed("connector:sign-in-needed")).toBe(true));
    emit("connector:sign-in-needed", "norquil");
    expect(byId("screen-chat").getAttribute("aria-current")).toBe("true");
    expect(byId("auth-unsynced-link").textContent).toBe(
      "The browser sent a Norquil connection while you were signed out, so nothing was synced: sign in, then open " +
        "the link again. ×",
    );
    expect(log).toContain("E2E connector-sign-in-needed norquil");
    // Signed in: what is left to do; the link opened again takes the note away.
    emit("auth:login-success", { user: ada });
    await waitFor(() =>
      expect(byId("auth-unsynced-link").textContent).toBe(
        "Signed in: open the Norquil link from the browser again, or press Sync again in Settings, under " +
          "Connectors. ×",
      ),
    );
    emit("deep-link:received", "tovik://oauth/callback?connector=norquil&userId=7&companyId=c1");
    expect(document.getElementById("auth-unsynced-link")).toBeNull();
  });

  it("follows sign-ins made elsewhere, and shows a failed read of the user", async () => {
    bridge.fail("auth_get_user", "not available yet: auth_get_user");
    await renderMain();
    await waitFor(() => expect(errorLine("auth-error")).toBe("Could not find out who is signed in."));
    emit("auth:login-success", { user: ada });
    expect(byId("auth-user").textContent).toContain("Ada");
  });
});

describe("agent and gateway", () => {
  const MISSING_CORE =
    "locate vantor-core: agent core folder not found at /x (set VANTOR_CORE_DIR to the agent core's folder)";
  // The status line words it as a sentence, with the native text behind "Details".
  const MISSING_CORE_SENTENCE =
    "The agent could not start because the agent core folder /x does not exist: put the agent core there and " +
    "start the agent again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's folder.";
  const disabled = (id: string) => (byId(id) as HTMLButtonElement | HTMLTextAreaElement).disabled;

  // Each row brings the panel into one state the way a user gets there, then reads what the page offers.
  it.each<{
    state: string;
    reach: () => unknown;
    kind: string;
    shows: string;
    start: boolean;
    stop: boolean;
    newSession: boolean;
  }>([
    {
      state: "idle",
      reach: async () => {},
      kind: "idle",
      shows: "Not running",
      start: true,
      stop: false,
      newSession: false,
    },
    {
      state: "starting",
      reach: () => emit("acp:status", { kind: "starting" }),
      kind: "starting",
      shows: "Starting…",
      start: false,
      stop: true,
      newSession: false,
    },
    {
      state: "failed start",
      reach: async () => {
        bridge.hold("acp_start");
        fireEvent.click(byId("acp-start"));
        emit("acp:status", { kind: "starting" });
        // The native side leaves "starting" behind and answers the failure.
        await act(() => bridge.take("acp_start").reject(MISSING_CORE));
      },
      kind: "error",
      shows: MISSING_CORE_SENTENCE + "Details",
      start: true,
      stop: false,
      newSession: false,
    },
    {
      state: "ready",
      reach: async () => {
        bridge.answer("acp_start", ready);
        fireEvent.click(byId("acp-start"));
        await waitFor(() => expect(byId("acp-status").dataset.kind).toBe("ready"));
      },
      kind: "ready",
      shows: "Ready (vantor-agent 1.0)",
      start: false,
      stop: true,
      newSession: true,
    },
    {
      state: "stopped",
      reach: async () => {
        bridge.answer("acp_stop", null);
        emit("acp:status", ready);
        fireEvent.click(byId("acp-stop"));
        emit("acp:status", { kind: "idle" });
        await waitFor(() => expect(bridge.callsOf("acp_stop")).toHaveLength(1));
        // The stop's answer has come back: the panel is no longer busy with it.
        await waitFor(() => expect(disabled("acp-start")).toBe(false));
      },
      kind: "idle",
      shows: "Not running",
      start: true,
      stop: false,
      newSession: false,
    },
    {
      state: "adapter died mid-turn",
      reach: async () => {
        bridge.hold("acp_prompt");
        await openSession();
        type("message-input", "long job");
        fireEvent.click(byId("message-send"));
        emit("acp:status", { kind: "error", message: "adapter closed: stdout closed" });
      },
      kind: "error",
      shows: "Failed.Details",
      start: true,
      stop: false,
      newSession: false,
    },
  ])("$state: Start $start, Stop $stop, New session $newSession", async (row) => {
    await renderMain();
    await row.reach();
    expect(byId("acp-status").dataset.kind).toBe(row.kind);
    expect(byId("acp-status").textContent).toBe(row.shows);
    expect(disabled("acp-start")).toBe(!row.start);
    expect(disabled("acp-stop")).toBe(!row.stop);
    expect(disabled("session-new")).toBe(!row.newSession);
    expect(disabled("message-input")).toBe(true);
    // One line says what to do next: the empty chat's, or the hint under a session's turns.
    const empty = document.getElementById("chat-empty");
    const hint = document.getElementById("chat-hint");
    if (empty) {
      expect(hint).toBeNull();
      expect(empty.textContent).toBe(
        row.newSession ? "No session is open: open one to chat." : "Start the agent, then open a session to chat.",
      );
    } else {
      expect(hint?.textContent).toBe("Start the agent to open a session.");
    }
  });

  const agentAlerts = () =>
    within(screen.getByRole("region", { name: "Agent" }))
      .queryAllByRole("alert")
      .map((a) => a.textContent);

  it("shows a failed start once, in the status line, until the next status", async () => {
    bridge.fail("acp_start", MISSING_CORE);
    await renderMain();
    fireEvent.click(byId("acp-start"));
    await waitFor(() => expect(byId("acp-status").dataset.kind).toBe("error"));
    expect(agentAlerts()).toEqual([MISSING_CORE_SENTENCE + "Details"]);
    expect(document.getElementById("acp-error")).toBeNull();
    fireEvent.click(within(byId("acp-status")).getByText("Details"));
    expect(agentAlerts()).toEqual([MISSING_CORE_SENTENCE + "Details" + MISSING_CORE]);
    emit("acp:status", { kind: "starting" });
    expect(byId("acp-status").textContent).toBe("Starting…");
    expect(agentAlerts()).toEqual([]);
  });

  it("shows a failed stop on its own line until dismissed", async () => {
    bridge.fail("acp_stop", "session/cancel: The agent closed its output.");
    await renderMain();
    emit("acp:status", ready);
    fireEvent.click(byId("acp-stop"));
    await waitFor(() => expect(errorLine("acp-error")).toBe("Could not stop the agent: The agent closed its output."));
    fireEvent.click(within(byId("acp-error")).getByRole("button", { name: "Dismiss" }));
    expect(document.getElementById("acp-error")).toBeNull();
  });

  it("stops a start that is still waiting for the agent, and shows no failure for it", async () => {
    bridge.hold("acp_start").answer("acp_stop", null);
    await renderMain();
    fireEvent.click(byId("acp-start"));
    // Stop is there while our start waits, before the native side has said "starting" and after.
    await waitFor(() => expect(disabled("acp-stop")).toBe(false));
    expect(disabled("acp-start")).toBe(true);
    emit("acp:status", { kind: "starting" });
    expect(disabled("acp-stop")).toBe(false);
    expect(disabled("acp-start")).toBe(true);
    fireEvent.click(byId("acp-stop"));
    expect(bridge.callsOf("acp_stop")).toHaveLength(1);
    emit("acp:status", { kind: "idle" });
    await act(() => bridge.take("acp_start").reject("The agent was stopped before it was ready."));
    expect(byId("acp-status").textContent).toBe("Not running");
    expect(agentAlerts()).toEqual([]);
    await waitFor(() => expect(disabled("acp-start")).toBe(false));
    expect(disabled("acp-stop")).toBe(true);
  });

  // A running turn ends with a short sentence whichever comes first, the status or the prompt's failure; the reason
  // an agent went away shows once, in the status line.
  const EXITED = "The agent exited (exit code 1). Its last error output: RuntimeError: the index is gone";
  const ends = [
    {
      end: "the user's stop",
      stop: true,
      status: { kind: "idle" },
      rejects: "session/prompt: The agent was stopped.",
      statusLine: "Not running",
      turn: "Stopped: the agent was stopped before it finished.",
    },
    {
      end: "the agent's exit",
      stop: false,
      status: { kind: "error", message: EXITED },
      rejects: "session/prompt: " + EXITED,
      statusLine: EXITED,
      turn: "The agent stopped before it finished this answer.",
    },
  ];
  it.each(ends.flatMap((e) => [true, false].map((statusFirst) => ({ ...e, statusFirst }))))(
    "ends a running turn after $end once, in words (status first: $statusFirst)",
    async (row) => {
      bridge.hold("acp_prompt").answer("acp_stop", null);
      await renderMain();
      await openSession();
      type("message-input", "long job");
      fireEvent.click(byId("message-send"));
      if (row.stop) fireEvent.click(byId("acp-stop"));
      const prompt = bridge.take("acp_prompt");
      if (row.statusFirst) emit("acp:status", row.status);
      await act(() => prompt.reject(row.rejects));
      if (!row.statusFirst) emit("acp:status", row.status);
      expect(screen.getAllByTestId("turn-error").map((e) => e.textContent)).toEqual([row.turn]);
      // The user's own stop is told as a note, not as a failure.
      expect(screen.getByTestId("turn-error").getAttribute("role")).toBe(row.stop ? "status" : "alert");
      expect(screen.getByTestId("turn-error").classList.contains("error")).toBe(!row.stop);
      expect(byId("acp-status").textContent).toBe(row.statusLine);
      expect(document.body.textContent).not.toContain("session/prompt");
      expect(document.body.textContent?.split("RuntimeError")).toHaveLength(row.stop ? 1 : 2);
      expect(log.filter((l) => l.startsWith("E2E turn-error"))).toEqual(["E2E turn-error " + row.turn]);
    },
  );

  it("offers a forced start over the program holding the gateway's port", async () => {
    bridge.answer("gateway_force_start", { kind: "starting" });
    await renderMain();
    emit("gateway:status", { kind: "conflict", pid: 4242, name: "node", port: 8642 });
    expect(byId("gateway-status").textContent).toBe("Port 8642 is used by another program: node (process 4242)");
    fireEvent.click(byId("gateway-force-start"));
    await waitFor(() => expect(byId("gateway-status").dataset.kind).toBe("starting"));
    expect(bridge.callsOf("gateway_force_start")).toEqual([{ pid: 4242 }]);
    expect(document.getElementById("gateway-force-start")).toBeNull();
  });

  it("shows a refused forced start in plain words", async () => {
    bridge.fail("gateway_force_start", 'port 8642 is now held by a different process (pid 5 "x"); please retry');
    await renderMain();
    emit("gateway:status", { kind: "conflict", pid: 4242, name: "node", port: 8642 });
    fireEvent.click(byId("gateway-force-start"));
    await waitFor(() =>
      expect(byId("gateway-error").textContent).toContain(
        "Could not force the gateway to start because port 8642 is now held by another program, x (process 5): try " +
          "again.",
      ),
    );
  });
});

describe("chat", () => {
  it("folds the card Your assistant to one line once a message is sent, leaving the room to the log", async () => {
    localStorage.clear();
    bridge.hold("acp_prompt");
    await renderMain();
    expect(byId("soul-text")).toBeTruthy();
    await openSession();
    expect(byId("soul-card").classList.contains("folded")).toBe(false);
    type("message-input", "Hello");
    fireEvent.click(byId("message-send"));
    await waitFor(() => expect(byId("soul-card").classList.contains("folded")).toBe(true));
    expect(byId("soul-text")).toBeNull();
    // The log comes right after the folded line.
    expect(byId("soul-card").nextElementSibling).toBe(byId("chat-log").closest(".chat-log-frame"));
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
  });

  it("shows each permission the agent asked for on a line of its own, and that the tool did not run", async () => {
    bridge.hold("acp_prompt");
    await renderMain();
    await openSession();
    type("message-input", "Tidy my home folder");
    fireEvent.click(byId("message-send"));
    emit("acp:session-update:" + SID, {
      ...update("other", {
        params: { sessionId: SID, toolCall: { toolCallId: "c1", title: "delete everything", kind: "delete" } },
      }),
      type: "permission_request",
      method: "session/request_permission",
    });
    const line = await screen.findByTestId("permission-request");
    expect(line.textContent).toBe(
      "The agent asked for permission to run “delete everything” (a tool that deletes files). Tovik does not grant " +
        "permissions, so the tool was not run.",
    );
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    expect(screen.getByTestId("permission-request")).toBe(line);
  });

  it("streams the answer in order with its tool calls, then shows how the turn ended", async () => {
    bridge.hold("acp_prompt");
    await renderMain();
    await openSession();
    type("message-input", "Summarise the file");
    fireEvent.click(byId("message-send"));
    expect(bridge.callsOf("acp_prompt")).toEqual([{ sessionId: SID, text: "Summarise the file", attachments: [] }]);
    const ev = "acp:session-update:" + SID;
    const tool = (s: string, id: string) => ({
      params: { sessionId: SID, update: { sessionUpdate: s, toolCallId: id } },
    });
    emit(ev, update("tool_call", { toolName: "Read file", status: "pending", ...tool("tool_call", "t1") }));
    emit(ev, update("agent_message_chunk", { text: "The file " }));
    emit(ev, update("tool_call", { status: "completed", ...tool("tool_call_update", "t1") }));
    emit(ev, update("agent_message_chunk", { text: "is short.\nDone" }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").textContent).toContain("Done"));
    const calls = screen.getAllByTestId("tool-call");
    expect(calls.map((c) => [c.dataset.toolCallId, c.dataset.status])).toEqual([["t1", "completed"]]);
    expect(screen.getByTestId("agent-answer").textContent).toContain("The file is short.\nDone");
    expect(screen.getByTestId("agent-answer").querySelectorAll("p")).toHaveLength(1);
    expect(byId("message-cancel")).toBeTruthy();
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "end_turn" }));
    expect(screen.getByTestId("stop-reason").dataset.stopReason).toBe("end_turn");
    // The failure lines of the readings this case leaves unanswered are not its business.
    expect(log.filter((l) => l.startsWith("E2E ") && !l.startsWith("E2E failure"))).toEqual([
      "E2E screen chat",
      "E2E at auth-user 0 0",
      "E2E at acp-status 0 0",
      "E2E at gateway-status 0 0",
      "E2E agent idle",
      "E2E gateway idle",
      "E2E agent ready",
      "E2E at acp-stop 0 0",
      "E2E session " + SID,
      "E2E at dictate 0 0",
      "E2E at message-input 0 0",
      "E2E focus message-input",
      "E2E at message-send 0 0",
      "E2E answer " + fingerprint("The file is short.\nDone"),
      "E2E turn-end end_turn",
      "E2E log-box 0 0 0 0",
    ]);
    expect(log.join("\n")).not.toContain("short");
  });

  it("says when the message box takes and loses the keyboard, for the end-to-end tests to type only then", async () => {
    await renderMain();
    expect(log).not.toContain("E2E focus message-input");
    await openSession();
    expect(document.activeElement).toBe(byId("message-input"));
    expect(log.at(-1)).toBe("E2E focus message-input");
    act(() => byId("session-new").focus());
    expect(log.at(-1)).toBe("E2E blur message-input");
    act(() => byId("message-input").focus());
    expect(log.at(-1)).toBe("E2E focus message-input");
  });

  it("gives the message box the keyboard back when a dictation ends, with its text kept", async () => {
    bridge.fail("prepare_microphone_permission", "no microphone here");
    await renderMain();
    await openSession();
    type("message-input", "Note:");
    act(() => byId("dictate").focus());
    expect(document.activeElement).toBe(byId("dictate"));
    fireEvent.click(byId("dictate"));
    await waitFor(() => expect(document.activeElement).toBe(byId("message-input")));
    expect((byId("message-input") as HTMLTextAreaElement).value).toBe("Note:");
    expect(byId("dictate").dataset.phase).toBe("idle");
  });

  it("cancels the running turn and shows the reason the prompt ends with", async () => {
    bridge.hold("acp_prompt").answer("acp_cancel", null);
    await renderMain();
    await openSession();
    type("message-input", "long job");
    fireEvent.click(byId("message-send"));
    fireEvent.click(byId("message-cancel"));
    expect(bridge.callsOf("acp_cancel")).toEqual([{ sessionId: SID }]);
    await waitFor(() => expect((byId("message-cancel") as HTMLButtonElement).disabled).toBe(true));
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "cancelled" }));
    expect(screen.getByTestId("stop-reason").textContent).toBe("Cancelled.");
    expect(log).toContain("E2E turn-end cancelled");
  });

  it("gives the message box the keyboard when a session opens; Escape cancels the running turn once", async () => {
    bridge.hold("acp_prompt").answer("acp_cancel", null);
    await renderMain();
    await openSession();
    expect(document.activeElement).toBe(byId("message-input"));
    type("message-input", "long job");
    fireEvent.keyDown(byId("message-input"), { key: "Enter" });
    await waitFor(() => expect(byId("message-cancel")).toBeTruthy());
    fireEvent.keyDown(byId("message-input"), { key: "Escape" });
    await waitFor(() => expect((byId("message-cancel") as HTMLButtonElement).disabled).toBe(true));
    fireEvent.keyDown(byId("message-input"), { key: "Escape" });
    expect(bridge.callsOf("acp_cancel")).toEqual([{ sessionId: SID }]);
    await act(() => bridge.take("acp_prompt").resolve({ stopReason: "cancelled" }));
    expect(log).toContain("E2E turn-end cancelled");
  });

  it("asks the session for the agent's question and sends the answer by its id", async () => {
    const pending: PendingClarification = {
      clarificationId: "clar-9",
      question: "Which colour?",
      choices: ["red", "blue", "green"],
      allowFreeText: false,
      allowMultiple: true,
      questions: null,
    };
    bridge
      .hold("acp_prompt")
      .answer("acp_session_status", {
        found: true,
        isRunning: true,
        queuedCount: 0,
        currentPromptText: "paint",
        pendingClarification: pending,
      })
      .answer("acp_clarify_response", true);
    await renderMain();
    await openSession();
    type("message-input", "paint");
    fireEvent.click(byId("message-send"));
    emit("acp:session-update:" + SID, update("clarification", { text: "Which colour?" }));
    await waitFor(() => expect(screen.getByTestId("clarification-question").textContent).toBe("Which colour?"));
    expect(bridge.callsOf("acp_session_status")).toEqual([{ sessionId: SID }]);
    const choice = (name: string) => screen.getAllByTestId("clarification-choice").find((b) => b.textContent === name)!;
    fireEvent.click(choice("red"));
    fireEvent.click(choice("green"));
    fireEvent.click(choice("red"));
    fireEvent.click(choice("blue"));
    fireEvent.click(byId("clarification-send"));
    await waitFor(() => expect(byId("clarification-answered")).toBeTruthy());
    expect(bridge.callsOf("acp_clarify_response")).toEqual([
      { sessionId: SID, clarificationId: "clar-9", response: "green, blue" },
    ]);
  });

  it("shows a refused answer, a failed prompt and a failed session in plain words", async () => {
    const pending: PendingClarification = {
      clarificationId: "c",
      question: "Name?",
      choices: null,
      allowFreeText: true,
      allowMultiple: false,
      questions: null,
    };
    bridge
      .hold("acp_prompt")
      .answer("acp_session_status", {
        found: true,
        isRunning: true,
        queuedCount: 0,
        currentPromptText: null,
        pendingClarification: pending,
      })
      .answer("acp_clarify_response", false);
    await renderMain();
    await openSession();
    type("message-input", "hi");
    fireEvent.click(byId("message-send"));
    emit("acp:session-update:" + SID, update("clarification"));
    await waitFor(() => expect(byId("clarification-answer-0")).toBeTruthy());
    type("clarification-answer-0", "Ada");
    fireEvent.click(byId("clarification-send"));
    await waitFor(() => expect(errorLine("clarification-error")).toBe("The agent did not accept this answer."));

    await act(() => bridge.take("acp_prompt").reject("session/prompt: response channel dropped"));
    // The native text is behind the failure's Details.
    expect(screen.getByTestId("turn-error").textContent).toBe(
      "The agent could not answer this message: send it again, or open a new session if it fails again.Details",
    );
    fireEvent.click(within(screen.getByTestId("turn-error")).getByText("Details"));
    expect(screen.getByTestId("turn-error").querySelector(".failure-details")?.textContent).toBe(
      "session/prompt: response channel dropped",
    );
    expect(log).toContain(
      "E2E turn-error The agent could not answer this message: session/prompt: response channel dropped",
    );

    bridge.fail("acp_new_session", "ACP adapter not started — call acp_start first");
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(byId("chat-error").textContent).toContain("Could not open a new session.Details"));
  });

  it("says in words that an agent cannot tell its question, without the protocol's details", async () => {
    bridge
      .hold("acp_prompt")
      .fail(
        "acp_session_status",
        'session/status: ACP error -32601: Method not found {"method":"_session/status","data":null}',
      );
    await renderMain();
    await openSession();
    type("message-input", "paint");
    fireEvent.click(byId("message-send"));
    emit("acp:session-update:" + SID, update("clarification", { text: "Which colour?" }));
    await waitFor(() =>
      expect(errorLine("clarification-error")).toBe(
        "Could not read the agent's question: This agent cannot report whether it is waiting for an answer.",
      ),
    );
  });

  it("stages the files picked in the dialog and sends them with the message", async () => {
    const staged = (path: string) => ({
      id: "u-" + path,
      fileName: path.split("/").pop(),
      mimeType: "application/pdf",
      fileSize: 3,
      stagedPath: "/data/media/outbound/u.pdf",
      preview: null,
    });
    bridge
      .answer("plugin:dialog|open", ["/home/me/a.pdf", "/home/me/gone.pdf"])
      .answer("stage_file_path", (args: Record<string, unknown>) => {
        const path = (args.input as { path: string }).path;
        if (path.endsWith("gone.pdf"))
          return nativeFailure("inspect file path: No such file or directory (os error 2)");
        return staged(path);
      })
      .answer("acp_prompt", { stopReason: "end_turn" });
    await renderMain();
    await openSession();
    fireEvent.click(byId("attach"));
    await waitFor(() => expect(screen.getAllByTestId("attachment")).toHaveLength(1));
    expect(byId("chat-error").textContent).toContain(
      "Could not attach /home/me/gone.pdf because a file or folder it needs is not there: check that it was not " +
        "moved or deleted, then try again.",
    );
    fireEvent.click(byId("message-send"));
    await waitFor(() => expect(screen.getByTestId("stop-reason")).toBeTruthy());
    expect(bridge.callsOf("acp_prompt")).toEqual([
      {
        sessionId: SID,
        text: "",
        attachments: [{ fileName: "a.pdf", mimeType: "application/pdf", stagedPath: "/data/media/outbound/u.pdf" }],
      },
    ]);
    expect(screen.getByTestId("user-message").textContent).toContain("Attached: a.pdf");
    expect(document.getElementById("attachments")).toBeNull();
  });
});

describe("chat across adapter restarts", () => {
  it("closes the old adapter's sessions in the list; a new session with a reused id has its own history", async () => {
    bridge.answer("acp_prompt", { stopReason: "end_turn" });
    await renderMain();
    await openSession();
    emit("acp:session-update:" + SID, update("agent_message_chunk", { text: "from the old adapter" }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").textContent).toContain("old adapter"));

    emit("acp:status", { kind: "error", message: "adapter closed: stdout closed" });
    expect(bridge.subscribed("acp:session-update:" + SID)).toBe(false);
    expect((byId("message-input") as HTMLTextAreaElement).disabled).toBe(true);
    emit("acp:status", { kind: "starting" });
    await openSession();

    // The new session joins the list once its answer has been handled.
    await waitFor(() =>
      expect(
        screen
          .getAllByTestId("session")
          .map((b) => [b.dataset.sessionId, b.dataset.closed, b.getAttribute("aria-current")]),
      ).toEqual([
        [SID, "true", "false"],
        [SID, "false", "true"],
      ]),
    );
    const list = screen.getAllByTestId("session");
    expect(screen.queryAllByTestId("turn")).toHaveLength(0);
    emit("acp:session-update:" + SID, update("agent_message_chunk", { text: "from the new adapter" }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").textContent).toBe("from the new adapter"));

    fireEvent.click(list[0]);
    expect(screen.getByTestId("agent-answer").textContent).toBe("from the old adapter");
    expect(byId("chat-hint").textContent).toBe("This session ended with its agent. Open a new session to go on.");
    expect((byId("message-input") as HTMLTextAreaElement).disabled).toBe(true);
  });
});

describe("a new session whose answer comes after its agent left ready", () => {
  // The agent stops (and, in the second case, the next one is ready) while acp_new_session waits for its answer.
  it.each<[string, boolean]>([
    ["while no agent runs", false],
    ["once the next agent is ready", true],
  ])("opens nothing %s, says so, and the next session is the next agent's own", async (_, nextReady) => {
    bridge.hold("acp_new_session").answer("acp_prompt", { stopReason: "end_turn" });
    await renderMain();
    emit("acp:status", ready);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.callsOf("acp_new_session")).toHaveLength(1));
    emit("acp:status", { kind: "idle" });
    if (nextReady) emit("acp:status", ready);
    await act(() => bridge.take("acp_new_session").resolve("sess-old"));

    expect(screen.queryAllByTestId("session")).toEqual([]);
    expect(byId("chat-log")).toBeNull();
    expect(bridge.subscribed("acp:session-update:sess-old")).toBe(false);
    expect(byId("chat-error").textContent).toContain("The agent stopped while the session was being opened");

    // The next session asked of the agent that runs now is opened, and the prompt goes to it.
    if (!nextReady) emit("acp:status", ready);
    fireEvent.click(byId("session-new"));
    await waitFor(() => expect(bridge.callsOf("acp_new_session")).toHaveLength(2));
    await act(() => bridge.take("acp_new_session").resolve(SID));
    await waitFor(() => expect(document.activeElement).toBe(byId("message-input")));
    expect(screen.getAllByTestId("session").map((b) => b.dataset.sessionId)).toEqual([SID]);
    type("message-input", "hello");
    fireEvent.click(byId("message-send"));
    await waitFor(() => expect(screen.getByTestId("stop-reason")).toBeTruthy());
    expect(bridge.callsOf("acp_prompt").map((c) => c.sessionId)).toEqual([SID]);
  });
});

describe("the log follows new output", () => {
  // jsdom lays nothing out: the log's sizes are set by the test.
  function layout(el: HTMLElement, scrollHeight: number, clientHeight = 100) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, value: scrollHeight });
    Object.defineProperty(el, "clientHeight", { configurable: true, value: clientHeight });
  }

  it.each<{ rule: string; scrolledTo: number | null; scrollAfter: number; jump: boolean }>([
    { rule: "at the bottom: follows", scrolledTo: null, scrollAfter: 1000, jump: false },
    { rule: "near the bottom: follows", scrolledTo: 480, scrollAfter: 1000, jump: false },
    { rule: "scrolled up: stays and offers the jump", scrolledTo: 200, scrollAfter: 200, jump: true },
  ])("$rule", async ({ scrolledTo, scrollAfter, jump }) => {
    await renderMain();
    await openSession();
    const ev = "acp:session-update:" + SID;
    emit(ev, update("agent_message_chunk", { text: "first" }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").textContent).toContain("first"));
    const log = byId("chat-log");
    layout(log, 600);
    if (scrolledTo !== null) {
      // The reader scrolls with the wheel.
      fireEvent.wheel(log);
      log.scrollTop = scrolledTo;
      fireEvent.scroll(log);
    }
    layout(log, 1000);
    emit(ev, update("agent_message_chunk", { text: " second" }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").textContent).toContain("second"));
    // Once the frames of the reader's wheel have passed: until then a scroll may still be the reader's.
    await waitFor(() => expect(log.scrollTop).toBe(scrollAfter));
    expect(document.getElementById("chat-jump") !== null).toBe(jump);
    if (jump) {
      fireEvent.click(byId("chat-jump"));
      expect(log.scrollTop).toBe(1000);
      expect(document.getElementById("chat-jump")).toBeNull();
      layout(log, 1400);
      emit(ev, update("agent_message_chunk", { text: " third" }));
      await waitFor(() => expect(log.scrollTop).toBe(1400));
    }
  });
});

describe("the agent's answer", () => {
  async function answered(text: string) {
    await renderMain();
    await openSession();
    emit("acp:session-update:" + SID, update("agent_message_chunk", { text }));
    await waitFor(() => expect(screen.getByTestId("agent-answer").querySelector(".md")).toBeTruthy());
    return screen.getByTestId("agent-answer");
  }

  it("shows Markdown with tables and fenced code, and no raw HTML", async () => {
    const answer = await answered(
      "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```sh\necho hi\n```\n\n<b onclick=x>raw</b> <script>bad()</script>",
    );
    expect(answer.querySelector("h1")?.textContent).toBe("Title");
    expect(Array.from(answer.querySelectorAll("td")).map((td) => td.textContent)).toEqual(["1", "2"]);
    expect(answer.querySelector("pre code")?.textContent).toBe("echo hi\n");
    expect(answer.querySelector("b, script")).toBeNull();
  });

  it("copies a code block's text", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const answer = await answered("```\nline 1\nline 2\n```");
    fireEvent.click(within(answer).getByTestId("code-copy"));
    await waitFor(() => expect(within(answer).getByTestId("code-copy").textContent).toBe("Copied"));
    expect(writeText).toHaveBeenCalledWith("line 1\nline 2\n");
  });

  it.each<[string, string, string | null]>([
    ["a web link opens through the opener", "[docs](https://example.com/a)", "https://example.com/a"],
    ["a mail link opens through the opener", "[me](mailto:ada@example.com)", "mailto:ada@example.com"],
    ["another scheme is not a link", "[run](javascript:alert(1))", null],
    ["a picture is a link, never loaded", "![chart](https://example.com/c.png)", "https://example.com/c.png"],
  ])("%s", async (_, text, opened) => {
    bridge.answer("plugin:opener|open_url", null);
    const answer = await answered(text);
    expect(answer.querySelector("img")).toBeNull();
    const link = answer.querySelector("a");
    if (opened === null) {
      expect(link).toBeNull();
      return;
    }
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => void link!.dispatchEvent(click));
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: opened }]);
  });

  it("shows the plan as a checklist under the turn, as each update replaces it", async () => {
    await renderMain();
    await openSession();
    const plan = (entries: Array<{ content: string; status: string }>) =>
      emit(
        "acp:session-update:" + SID,
        update("plan", { params: { sessionId: SID, update: { sessionUpdate: "plan", entries } } }),
      );
    plan([
      { content: "Read the file", status: "in_progress" },
      { content: "Write the summary", status: "pending" },
    ]);
    await waitFor(() => expect(screen.getByTestId("plan")).toBeTruthy());
    plan([
      { content: "Read the file", status: "completed" },
      { content: "Write the summary", status: "in_progress" },
    ]);
    await waitFor(() =>
      expect(
        Array.from(screen.getByTestId("plan").querySelectorAll("li")).map((li) => [
          li.querySelector("span")?.textContent,
          li.dataset.status,
          li.querySelector("input")?.checked,
        ]),
      ).toEqual([
        ["Read the file", "completed", true],
        ["Write the summary", "in_progress", false],
      ]),
    );
    expect(screen.getByTestId("turn").lastElementChild).toBe(screen.getByTestId("plan"));
  });
});
