// @vitest-environment jsdom
// The one failure line: its <details> keeps its own open state while the same failure is shown again and starts
// closed for another, and the main window, the pet and the tray menu show the same parts.
import { act, fireEvent, render, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { ErrorLine } from "./components/ErrorLine";
import { FailureLine } from "./failureLine";
import { Root } from "./Root";
import { byId, withFakeBridge } from "./test/bridgeFixture";
import { shownText } from "./test/shownText";

const { bridge } = withFakeBridge((b) =>
  b.answer("gateway_status_cmd", { kind: "running", port: 8642 }).answer("tray_menu_resize", null),
);

// The parts' elements and classes, without their texts.
function shape(el: Element): string {
  const kids = Array.from(el.children).map(shape).join("");
  return `<${el.tagName.toLowerCase()} ${Array.from(el.classList).sort().join(".")}>${kids}</>`;
}

describe("the failure line", () => {
  it("keeps its details open while the same failure is drawn again, closed for another", () => {
    const box = document.createElement("span");
    const line = new FailureLine(box);
    line.show({ sentence: "Could not save.", details: "disk full" });
    const details = box.querySelector("details")!;
    fireEvent.click(within(box).getByText("Details"));
    expect(details.open).toBe(true);
    line.show({ sentence: "Could not save.", details: "disk full" });
    expect(details.open).toBe(true);
    expect(shownText(box)).toBe("Could not save.Detailsdisk full");
    line.show({ sentence: "Could not save.", details: "read-only file system" });
    expect(details.open).toBe(false);
    // Nothing to unfold: no details at all; they come back closed.
    line.show({ sentence: "Saved elsewhere.", details: null });
    expect(box.querySelector("details")).toBeNull();
    line.show({ sentence: "Could not save.", details: "disk full" });
    expect(box.querySelector("details")?.open).toBe(false);
  });

  it("keeps its details open through the panel's re-renders", () => {
    let rerender: () => void = () => {};
    function Panel() {
      const [n, setN] = useState(0);
      rerender = () => setN(n + 1);
      return (
        <ErrorLine id="x-error" failure={{ what: "Could not cancel", native: "ACP client not running" }}>
          <span>{n}</span>
        </ErrorLine>
      );
    }
    render(<Panel />);
    const line = byId("x-error");
    fireEvent.click(within(line).getByText("Details"));
    act(() => rerender());
    act(() => rerender());
    expect(line.querySelector("details")?.open).toBe(true);
    expect(shownText(line)).toBe("Could not cancel.2DetailsACP client not running");
  });

  it("is the same on the main window, the pet and the tray menu", async () => {
    render(<ErrorLine id="x-error" failure={{ what: "Could not show Tovik", native: "window not found: main" }} />);
    const main = shape(byId("x-error").querySelector(".failure-parts")!);
    expect(main).toContain("<details failure-more><summary failure-toggle.link></>");

    bridge.fail("tray_menu_action", "window not found: main");
    const pet = render(<Root path="/pet-overlay" />);
    fireEvent.mouseDown(byId("pet-body"), { button: 0 });
    fireEvent.mouseUp(byId("pet-body"), { button: 0 });
    await waitFor(() => expect(byId("pet-says").querySelector(".failure-parts")).not.toBeNull());
    expect(shape(byId("pet-says").querySelector(".failure-parts")!)).toBe(main);
    pet.unmount();

    render(<Root path="/tray-menu" />);
    act(() => void window.dispatchEvent(new CustomEvent("tray-set-language", { detail: "en" })));
    fireEvent.click(byId("tray-hide"));
    await waitFor(() => expect(byId("tray-error")?.querySelector(".failure-parts")).not.toBeNull());
    expect(shape(byId("tray-error").querySelector(".failure-parts")!)).toBe(main);
  });
});
