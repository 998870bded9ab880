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
  // The note's line, for a note.
  note?: string;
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
    note: "vision-note",
    shown: () => text("vision-note"),
    during: "Saved.",
    atRest: "",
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
    note: "composio-note",
    shown: () => text("composio-note"),
    during: "Saved for https://mcp.example/x.",
    atRest: "",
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
    note: "skill-norquil-note",
    shown: () => text("skill-norquil-note"),
    during: "Saved NORQ_ID to /h/skills/norquil/.env; its other lines are as they were.",
    atRest: "",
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

  it.each([
    ["Composio", cases[4], "composio-key", TRANSIENT_NOTE_MS],
    ["image understanding", cases[3], "vision-key", TRANSIENT_LABEL_MS],
  ])("says in %s's key field that a key is stored after its note has gone", async (_, c, field, ms) => {
    await standing(<McpServersSection />, () => expect(byId("composio-save")).not.toBeNull());
    expect(byId(field).placeholder).toBe("");
    c.act();
    await settle();
    await after(ms);
    expect(c.shown()).toBe("");
    expect(byId(field).value).toBe("");
    expect(byId(field).placeholder).toBe("saved; type a new key to replace it");
  });

  // The note's line is there before the note and after it, as tall as the last note: what lies below stays put.
  it.each(cases.filter((c) => c.note).map((c) => [c.name, c] as const))(
    "%s keeps its line when it goes",
    async (_, c) => {
      const tall = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (
        this: HTMLElement,
      ) {
        return this.textContent ? 42 : 0;
      });
      try {
        await standing(c.ui, () => expect(document.body.textContent).not.toBe(""));
        const line = () => document.getElementById(c.note!);
        // Before any note: an empty line of its own (the class gives it one line's height).
        expect(line()?.textContent).toBe("");
        expect(line()?.classList.contains("note-line")).toBe(true);
        const before = line();
        c.act();
        await settle();
        expect(line()).toBe(before);
        expect(line()?.style.minHeight).toBe("");
        await after(c.ms);
        expect(line()).toBe(before);
        expect(line()?.textContent).toBe("");
        expect(line()?.style.minHeight).toBe("42px");
      } finally {
        tall.mockRestore();
      }
    },
  );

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
