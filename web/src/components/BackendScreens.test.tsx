// @vitest-environment jsdom
// The gateway's API key, the subscription state and the image library's open and share, against a fake bridge.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { withFakeBridge } from "../test/bridgeFixture";
import { GatewayApiKey, maskKey } from "./GatewayApiKey";
import { Images } from "./Images";
import { SubscriptionLine } from "./Subscription";

const { bridge } = withFakeBridge((b) => b.answer("write_clipboard", null));

describe("the gateway's API key", () => {
  it.each([
    ["a key of the usual length", "vtk_3f9a1c2b7d8e4f60", "••••••••4f60"],
    ["a short key, hidden whole", "abcd1234", "••••••••"],
    ["characters beyond the basic plane", "k".repeat(10) + "😀😀😀😀", "••••••••😀😀😀😀"],
    ["an empty key", "", "••••••••"],
  ])("masks %s", (_, key, masked) => expect(maskKey(key)).toBe(masked));

  it("shows the key masked and copies it whole", async () => {
    bridge.answer("gateway_api_key", "vtk_3f9a1c2b7d8e4f60");
    render(<GatewayApiKey onError={() => {}} />);
    expect((await screen.findByTestId("gateway-api-key-masked")).textContent).toBe("••••••••4f60");
    expect(document.body.textContent).not.toContain("vtk_3f9a");
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(bridge.callsOf("write_clipboard")).toEqual([{ text: "vtk_3f9a1c2b7d8e4f60" }]);
    expect(bridge.callsOf("gateway_api_key")).toEqual([{}]);
  });
});

describe("the subscription", () => {
  it("asks the subscription path for each user and again on request", async () => {
    bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"1","state":"success","info":false}' });
    const { rerender } = render(<SubscriptionLine userId={7} />);
    await waitFor(() => expect(document.getElementById("subscription")?.textContent).toBe("Subscription: none"));
    bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"1","state":"success","info":true}' });
    rerender(<SubscriptionLine userId={8} />);
    await waitFor(() => expect(document.getElementById("subscription")?.textContent).toBe("Subscription: active"));
    // The native side adds the email: the page sends the bare path, without a token.
    expect(bridge.callsOf("tovik_api_fetch")).toEqual([
      { path: "/api/user/isSubscriptionDone" },
      { path: "/api/user/isSubscriptionDone" },
    ]);

    bridge.fail("tovik_api_fetch", "token expired");
    rerender(<SubscriptionLine userId={9} />);
    await screen.findByText("Could not read your subscription: Your session has expired. Sign in again.");
    bridge.answer("tovik_api_fetch", { status: 200, ok: true, text: '{"code":"1","state":"success","info":true}' });
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await waitFor(() => expect(document.getElementById("subscription")?.textContent).toBe("Subscription: active"));
  });
});

describe("the image library", () => {
  const image = { path: "/home/ada/.tovik/images/home/a.png", name: "a.png" };
  beforeEach(() => {
    bridge
      .answer("plugin:store|get", [[image], true])
      .answer("read_file_thumbnail_as_data_url", "data:image/png;base64,AAAA")
      .answer("shell_open_path", "")
      .answer("stage_file_path", {
        id: "s1",
        fileName: "a.png",
        mimeType: "image/png",
        fileSize: 3,
        stagedPath: "/tmp/vantor-tovik/staged/s1-a.png",
        preview: null,
      })
      .answer("tovik_api_upload_image", "https://files.example.com/share/2026/a.png");
  });

  it("opens an image with its program", async () => {
    render(<Images />);
    fireEvent.click(await screen.findByTitle("Open " + image.path));
    await waitFor(() => expect(bridge.callsOf("shell_open_path")).toEqual([{ path: image.path }]));
    expect(document.getElementById("images-error")).toBeNull();
  });

  it("offers no share link while signed out, and says why", async () => {
    bridge.answer("auth_get_user", null);
    render(<Images />);
    const share = await screen.findByRole<HTMLButtonElement>("button", { name: "Share a.png" });
    await waitFor(() => expect(share.disabled).toBe(true));
    expect(document.getElementById("images-share-reason")?.textContent).toContain("Sign in to get share links");
    expect(share.getAttribute("aria-describedby")).toBe("images-share-reason");
    fireEvent.click(share);
    expect(bridge.callsOf("stage_file_path")).toEqual([]);
  });

  it("uploads the staged copy and shows the link, which copies", async () => {
    bridge.answer("auth_get_user", { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false });
    render(<Images />);
    fireEvent.click(await screen.findByRole("button", { name: "Share a.png" }));
    const link = await screen.findByTestId("share-link");
    expect(link.querySelector("code")?.textContent).toBe("https://files.example.com/share/2026/a.png");
    expect(bridge.callsOf("stage_file_path")).toEqual([{ input: { path: image.path } }]);
    expect(bridge.callsOf("tovik_api_upload_image")).toEqual([{ stagedPath: "/tmp/vantor-tovik/staged/s1-a.png" }]);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await waitFor(() =>
      expect(bridge.callsOf("write_clipboard")).toEqual([{ text: "https://files.example.com/share/2026/a.png" }]),
    );
  });
});
