// @vitest-environment jsdom
// The whole window with every command failing (and, in one case, every subscription refused), each with a native
// text of its own: after every screen is shown and every control on it is used, no native text is in what the
// page shows, unless behind a failure's "Details".
import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Root } from "./Root";
import { withFakeBridge } from "./test/bridgeFixture";
import { allowForWholePageRenders } from "./test/wholePage";

allowForWholePageRenders();

// A word no sentence of the page has, in every native text.
const MARK = "zqvx";
const { bridge } = withFakeBridge();

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const SCREENS = ["chat", "images", "agents", "sales-agent", "settings"];

// The native texts the user can read: each element whose own text holds one (less the failures' details they
// unfolded), and each tooltip that does.
function leaks(): string[] {
  const found: string[] = [];
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest(".failure-details")) continue;
    const own = Array.from(el.childNodes, (n) => (n.nodeType === Node.TEXT_NODE ? n.textContent : "")).join("");
    if (own.includes(MARK)) found.push(`<${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}> ${own}`);
    const title = el.getAttribute("title");
    if (title?.includes(MARK)) found.push(`title of <${el.tagName.toLowerCase()}> ${title}`);
  }
  return found;
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

// Each leak once, with where it was first seen.
function note(seen: Map<string, string>, found: string[], where: string) {
  for (const f of found) if (!seen.has(f)) seen.set(f, where);
}

// Every control of the shown screen and the status column (of the whole window where it has no screens), used
// once: text fields get some text first, so that the buttons they hold back can be pressed.
async function pressEveryControl(screen: string | null, seen: Map<string, string>) {
  const used = new WeakSet<Element>();
  const scope = () =>
    screen === null
      ? [document.body]
      : [document.querySelector(".side")!, document.getElementById("screen-box-" + screen)!];
  for (const root of scope())
    for (const field of root.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>(
      "input[type=text], input[type=url], input[type=password], input:not([type]), textarea",
    ))
      if (!field.disabled && field.value === "") fireEvent.change(field, { target: { value: "x" } });
  await settle();
  for (let round = 0; round < 3; round++) {
    const controls = scope().flatMap((root) =>
      Array.from(root.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input[type=checkbox]")),
    );
    for (const control of controls) {
      if (used.has(control) || !control.isConnected || control.disabled) continue;
      if (control.closest(".screens") || control.textContent === "Details") continue;
      used.add(control);
      fireEvent.click(control);
      await settle();
      note(seen, leaks(), `${screen ?? "window"}: after ${control.id || control.textContent}`);
    }
  }
}

describe("native texts", () => {
  const windows: Array<[string, string[] | null]> = [
    ["/index.html", SCREENS],
    ["/tray-menu", null],
    ["/pet-overlay", null],
  ];
  const cases = windows.flatMap(([path, screens]) =>
    [false, true].map((refuse) => ({
      path,
      screens,
      refuse,
      what: refuse ? "every command failing and every subscription refused" : "every command failing",
    })),
  );
  it.each(cases)("are never shown outside Details in $path, with $what", async ({ path, screens, refuse }) => {
    bridge.failOthers(
      (cmd) => `${cmd}: ${MARK} ${cmd} refused`,
      refuse ? (event) => `listen ${event}: ${MARK} no ${event}` : undefined,
    );
    render(<Root path={path} />);
    await settle();
    const seen = new Map<string, string>();
    note(seen, leaks(), "first render");
    for (const screen of screens ?? [null]) {
      if (screen !== null) {
        fireEvent.click(document.getElementById("screen-" + screen)!);
        await settle();
        note(seen, leaks(), `${screen} shown`);
      }
      await pressEveryControl(screen, seen);
    }
    expect(bridge.calls.length).toBeGreaterThan(0);
    expect(Array.from(seen, ([text, where]) => `${where}: ${text}`)).toEqual([]);
  });
});
