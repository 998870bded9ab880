// @vitest-environment jsdom
// The About box against a fake bridge: the version, the platform and the build's architecture as the native side
// answers them, and a value that could not be read said as such while the others still show.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Root } from "../Root";
import { AboutBox } from "./AboutBox";
import { withFakeBridge } from "../test/bridgeFixture";
import { allowForWholePageRenders } from "../test/wholePage";

allowForWholePageRenders();

const { bridge } = withFakeBridge();

const text = (id: string) => document.getElementById(id)?.textContent;

describe("the About box", () => {
  it("shows the version, the platform and the architecture", async () => {
    bridge.answer("plugin:app|version", "0.5.5").answer("app_platform", "linux").answer("app_arch", "x86_64");
    render(<AboutBox />);
    await waitFor(() => expect(text("about-arch")).toBe("x86_64"));
    expect(text("about-version")).toBe("0.5.5");
    expect(text("about-platform")).toBe("linux");
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(["app_arch", "app_platform", "plugin:app|version"]);
  });

  it("says which value could not be read, with the native text behind Details, and shows the rest", async () => {
    bridge.answer("plugin:app|version", "0.5.5").answer("app_platform", "linux").fail("app_arch", "shell closed");
    render(<AboutBox />);
    await waitFor(() => expect(text("about-arch")).toBe("unknownDetails"));
    fireEvent.click(screen.getByText("Details"));
    expect(text("about-arch")).toBe("unknownDetailsshell closed");
    expect(text("about-version")).toBe("0.5.5");
    expect(text("about-platform")).toBe("linux");
  });

  it("is one of the settings of the main window; the card Your assistant is in the chat and in the settings", async () => {
    bridge.answer("plugin:app|version", "0.5.5").answer("app_platform", "linux").answer("app_arch", "x86_64");
    render(<Root path="/index.html" />);
    expect(document.querySelector("section.chat #soul-card")).toBeTruthy();
    fireEvent.click(document.getElementById("screen-settings")!);
    await waitFor(() => expect(text("about-arch")).toBe("x86_64"));
    expect(document.querySelector(".settings #about")).toBeTruthy();
    expect(document.querySelector(".settings #soul-settings")).toBeTruthy();
  });
});
