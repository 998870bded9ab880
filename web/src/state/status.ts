// Words for the agent's and the gateway's status records, what the user may do in each, and the agent's command
// failures as sentences.
import type { AcpStatus, GatewayStatus } from "../bridge";
import { AGENT_DID_NOT_ANSWER, failed, type Failed } from "./failureText";

export function describeAcp(s: AcpStatus | null): string {
  if (!s) return "Unknown";
  switch (s.kind) {
    case "idle":
      return "Not running";
    case "starting":
      return "Starting…";
    case "ready":
      return `Ready (${s.agentName} ${s.agentVersion})`;
    case "error":
      return "Failed: " + s.message;
  }
}

// The agent is started only from rest or after a failure, never while a start is under way.
// While the status is unknown because it could not be read (readFailed), a start is offered too: its answer is the
// status.
export function canStartAcp(s: AcpStatus | null, readFailed: string | null = null): boolean {
  if (s === null) return readFailed !== null;
  return s.kind === "idle" || s.kind === "error";
}

// Only an adapter that is coming up or running has anything to stop.
export function canStopAcp(s: AcpStatus | null): boolean {
  return s !== null && (s.kind === "starting" || s.kind === "ready");
}

// The requests the native side names in front of an agent command's failure ("<method>: <message>").
const AGENT_METHODS = [
  "initialize",
  "session/prompt",
  "session/new",
  "session/status",
  "session/cancel",
  "session/clarify_response",
];

// A start that the user's stop ended: nothing failed.
export const STOPPED_BEFORE_READY = "The agent was stopped before it was ready.";

// How a turn ends that the user's stop cut short, and one whose agent went away (the status line tells why).
export const TURN_STOPPED = "Stopped: the agent was stopped before it finished.";
export const TURN_AGENT_ENDED = "The agent stopped before it finished this answer.";

// An agent command's failure as the user reads it: the request's name goes when what follows is a sentence about the
// agent of its own; any other text stays as it came.
export function agentFailureText(error: string): string {
  const at = error.indexOf(": ");
  if (at < 0) return error;
  const rest = error.slice(at + 2);
  return AGENT_METHODS.includes(error.slice(0, at)) && rest.startsWith("The agent") ? rest : error;
}

// A prompt's failure as its turn shows it. The user's stop and an agent that went away end the turn with a short
// sentence; every other failure is told as it came.
export function turnFailureText(error: string): Failed {
  const text = agentFailureText(error);
  if (text === "The agent was stopped.") return failed(null, TURN_STOPPED);
  if (/^The agent (exited|closed its output|was ended by)|^The agent's (output could not|end could not)/.test(text))
    return failed(null, TURN_AGENT_ENDED);
  return failed(AGENT_DID_NOT_ANSWER, text);
}

// How the running turns of an adapter that is no longer ready end: after a failure the status line carries it.
export function turnEndedByAgent(s: AcpStatus | null): string {
  return s?.kind === "error" ? TURN_AGENT_ENDED : TURN_STOPPED;
}

// A failed read of a session's status, asked when the agent has a question. An agent without that request answers
// "Method not found" (-32601).
export function sessionStatusFailureText(error: string): string {
  if (error.includes("ACP error -32601")) return "This agent cannot report whether it is waiting for an answer.";
  return agentFailureText(error);
}

export function describeGateway(s: GatewayStatus | null): string {
  if (!s) return "Unknown";
  switch (s.kind) {
    case "idle":
      return "Not running";
    case "starting":
      return "Starting…";
    case "running":
      return `Running on port ${s.port}`;
    case "conflict":
      return `Port ${s.port} is used by another program: ${s.name} (process ${s.pid})`;
    case "error":
      return "Failed: " + s.message;
  }
}
