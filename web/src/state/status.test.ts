import { describe, expect, it } from "vitest";
import { agentFailureText, sessionStatusFailureText, turnFailureText } from "./status";
import { wholeText } from "./failureText";

const EXITED = "The agent exited (exit code 1). Its last error output: ImportError: no module named x";

describe("agent failures as sentences", () => {
  it.each([
    ["session/prompt: The agent was stopped.", "The agent was stopped."],
    ["session/clarify_response: " + EXITED, EXITED],
    ["initialize: The agent closed its output.", "The agent closed its output."],
    // Only a known request goes, and only in front of a sentence about the agent.
    ["session/prompt: response channel dropped", "session/prompt: response channel dropped"],
    ["render: The agent was stopped.", "render: The agent was stopped."],
    [
      "The agent speaks version 2 of the chat protocol (ACP); Tovik speaks version 1.",
      "The agent speaks version 2 of the chat protocol (ACP); Tovik speaks version 1.",
    ],
  ])("%s", (error, shown) => {
    expect(agentFailureText(error)).toBe(shown);
  });

  it.each([
    ["session/prompt: The agent was stopped.", "Stopped: the agent was stopped before it finished."],
    ["session/prompt: " + EXITED, "The agent stopped before it finished this answer."],
    [
      "session/prompt: The agent exited before it was ready (exit code 1). Its last error output: x",
      "The agent stopped before it finished this answer.",
    ],
    ["session/prompt: The agent closed its output.", "The agent stopped before it finished this answer."],
    ["session/prompt: The agent was ended by signal 9 (SIGKILL).", "The agent stopped before it finished this answer."],
    [
      "session/prompt: The agent stopped reading its input.",
      "The agent could not answer this message: The agent stopped reading its input.",
    ],
    [
      "session/prompt: ACP error -32603: Internal error",
      "The agent could not answer this message: session/prompt: ACP error -32603: Internal error",
    ],
  ])("a turn whose prompt failed with %s", (error, shown) => {
    expect(wholeText(turnFailureText(error))).toBe(shown);
  });

  it.each([
    [
      'session/status: ACP error -32601: Method not found {"method":"_session/status"}',
      "This agent cannot report whether it is waiting for an answer.",
    ],
    ["session/status: ACP error -32601", "This agent cannot report whether it is waiting for an answer."],
    ["session/status: The agent was stopped.", "The agent was stopped."],
    ["session/status: ACP error -32602: Invalid params", "session/status: ACP error -32602: Invalid params"],
  ])("a session status that failed with %s", (error, shown) => {
    expect(sessionStatusFailureText(error)).toBe(shown);
  });
});
