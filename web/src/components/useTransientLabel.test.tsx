// @vitest-environment jsdom
// The labels that say what just happened ("Copied", "Saved …") go back to rest after a few seconds, on every button
// and note that has one; showing one again starts its time anew.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { withFakeBridge } from "../test/bridgeFixture";
import { AnswerText } from "./AnswerText";
import { CopyButton } from "./DesktopActions";
import { McpServersSection } from "./McpServersSection";
import { SkillActions } from "./SkillActions";
import { TRANSIENT_LABEL_MS, TRANSIENT_NOTE_MS, useTransientLabel } from "./useTransientLabel";

const { bridge } = withFakeBridge((b) =>
  b
    .answer("write_clipboard", null)
    .answer("ensure_mcp_config", null)
    .answer("set_composio_mcp_config", null)
    .answer("sync_connector_skill_env", {
      connectorType: "norquil",
      skillDir: "/h/skills/norquil",
      envFile: "/h/skills/norquil/.env",
      writtenKeys: ["NORQ_ID"],
    }),
);

afterEach(() => vi.useRealTimers());

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });
const text = (id: string) => document.getElementById(id)?.textContent ?? null;
const buttonText = (testId: string) => screen.getByTestId(testId).textContent;

// Renders with real timers, then lets time move only when the test says.
async function standing(ui: React.ReactElement, ready: () => void) {
  render(ui);
  await waitFor(ready);
  vi.useFakeTimers();
}
async function after(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}
// Lets the native answers of a click arrive.
const settle = () => act(async () => {});

function withClipboard(writeText: (text: string) => Promise<void>) {
  vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
}

interface Case {
  name: string;
  ui: React.ReactElement;
  act: () => void;
  shown: () => string | null;
  during: string | null;
  atRest: string | null;
  ms: number;
}

const cases: Case[] = [
  {
    name: "a copy button",
    ui: <CopyButton text="the answer" onError={() => {}} />,
    act: () => fireEvent.click(screen.getByRole("button")),
    shown: () => screen.getByRole("button").textContent,
    during: "Copied",
    atRest: "Copy",
    ms: TRANSIENT_LABEL_MS,
  },
  {
    name: "a code block's copy",
    ui: <AnswerText text={"```\nls -l\n```"} onOpenError={() => {}} />,
    act: () => {
      withClipboard(() => Promise.resolve());
      fireEvent.click(screen.getByTestId("code-copy"));
    },
    shown: () => buttonText("code-copy"),
    during: "Copied",
    atRest: "Copy",
    ms: TRANSIENT_LABEL_MS,
  },
  {
    name: "a code block's failed copy",
    ui: <AnswerText text={"```\nls -l\n```"} onOpenError={() => {}} />,
    act: () => {
      withClipboard(() => Promise.reject(new Error("denied")));
      fireEvent.click(screen.getByTestId("code-copy"));
    },
    shown: () => buttonText("code-copy"),
    during: "Could not copy",
    atRest: "Copy",
    ms: TRANSIENT_LABEL_MS,
  },
  {
    name: "the image server's note",
    ui: <McpServersSection />,
    act: () => {
      type("vision-key", "vk-1");
      fireEvent.click(byId("vision-save"));
    },
    shown: () => text("vision-note"),
    during: "Saved.",
    atRest: null,
    ms: TRANSIENT_LABEL_MS,
  },
  {
    name: "the Composio server's note",
    ui: <McpServersSection />,
    act: () => {
      type("composio-url", "https://mcp.example/x");
      type("composio-key", "ck-1");
      fireEvent.click(byId("composio-save"));
    },
    shown: () => text("composio-note"),
    during: "Saved for https://mcp.example/x.",
    atRest: null,
    ms: TRANSIENT_NOTE_MS,
  },
  {
    name: "a skill's note",
    ui: <SkillActions connectorType="norquil" />,
    act: () => {
      fireEvent.click(byId("skill-norquil-settings"));
      type("skill-norquil-settings-text", "NORQ_ID=1");
      fireEvent.click(byId("skill-norquil-settings-save"));
    },
    shown: () => text("skill-norquil-note"),
    during: "Saved NORQ_ID to /h/skills/norquil/.env; its other lines are as they were.",
    atRest: null,
    ms: TRANSIENT_NOTE_MS,
  },
];

describe("a label of what just happened", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each(cases.map((c) => [c.name, c] as const))("%s goes back to rest", async (_, c) => {
    await standing(c.ui, () => expect(document.body.textContent).not.toBe(""));
    c.act();
    await settle();
    expect(c.shown()).toBe(c.during);
    await after(c.ms - 1);
    expect(c.shown()).toBe(c.during);
    await after(1);
    expect(c.shown()).toBe(c.atRest);
  });

  it("keeps the Composio address for the key's field after its note has gone", async () => {
    await standing(<McpServersSection />, () => expect(byId("composio-save")).not.toBeNull());
    cases[4].act();
    await settle();
    await after(TRANSIENT_NOTE_MS);
    expect(text("composio-note")).toBeNull();
    expect(byId("composio-key").placeholder).toBe("saved; type a new key to replace it");
  });

  it("starts its time anew when shown again, and ends its timer with the component", async () => {
    const { unmount } = render(<CopyButton text="x" onError={() => {}} />);
    vi.useFakeTimers();
    const label = () => screen.getByRole("button").textContent;
    fireEvent.click(screen.getByRole("button"));
    await settle();
    await after(TRANSIENT_LABEL_MS - 1000);
    fireEvent.click(screen.getByRole("button"));
    await settle();
    await after(TRANSIENT_LABEL_MS - 1);
    expect(label()).toBe("Copied");
    await after(1);
    expect(label()).toBe("Copy");
    expect(bridge.callsOf("write_clipboard")).toHaveLength(2);

    fireEvent.click(screen.getByRole("button"));
    await settle();
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("can be told to rest at once", () => {
    let api: ReturnType<typeof useTransientLabel<string>> | null = null;
    function Probe() {
      api = useTransientLabel<string>(50);
      return <span data-testid="probe">{api[0] ?? "rest"}</span>;
    }
    render(<Probe />);
    vi.useFakeTimers();
    act(() => api![1]("done"));
    expect(buttonText("probe")).toBe("done");
    act(() => api![1](null));
    expect(buttonText("probe")).toBe("rest");
    expect(vi.getTimerCount()).toBe(0);
  });
});
