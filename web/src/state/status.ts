// Words for the agent's and the gateway's status records, and what the user may do in each.
import type { AcpStatus, GatewayStatus } from "../bridge";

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
      return "Stopped with an error: " + s.message;
  }
}

// The agent is started only from rest or after a failure, never while a start is under way.
export function canStartAcp(s: AcpStatus | null): boolean {
  return s !== null && (s.kind === "idle" || s.kind === "error");
}

// Only an adapter that is coming up or running has anything to stop.
export function canStopAcp(s: AcpStatus | null): boolean {
  return s !== null && (s.kind === "starting" || s.kind === "ready");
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
      return "Stopped with an error: " + s.message;
  }
}
