// The tray popup's words for the gateway's states against the main window's.
import { describe, expect, it } from "vitest";
import type { GatewayStatus } from "../bridge";
import { describeGateway } from "./status";
import { gatewayStatusText, trayLanguages } from "./tray";

const states: GatewayStatus[] = [
  { kind: "idle" },
  { kind: "starting" },
  { kind: "running", port: 8642 },
  { kind: "error", message: "spawn failed" },
];

describe("the gateway's state in the tray", () => {
  it.each(states)("is the main window's word for $kind", (status) => {
    const word = gatewayStatusText("en", { kind: "read", status });
    expect(["Running", "Starting", "Not running", "Failed"]).toContain(word);
    expect(describeGateway(status).startsWith(word)).toBe(true);
  });

  it.each(trayLanguages)("has a word of its own for each state in %s", (language) => {
    const words = states.map((status) => gatewayStatusText(language, { kind: "read", status }));
    expect(new Set(words).size).toBe(states.length);
  });
});
