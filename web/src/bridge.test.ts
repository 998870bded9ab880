import { afterEach, describe, expect, it } from "vitest";
import { commands, errorText, on, type AuthUser } from "./bridge";
import { FakeBridge } from "./test/fakeBridge";

afterEach(() => FakeBridge.uninstall());

const ada: AuthUser = { userId: 42, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };
const attachment = { fileName: "a.pdf", mimeType: "application/pdf", stagedPath: "/m/x.pdf" };

describe("commands", () => {
  // The native side reads arguments by these exact keys; sign-out's record is the one in snake_case.
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["acpStart", () => commands.acpStart(), "acp_start", {}],
    ["acpStatus", () => commands.acpStatus(), "acp_status", {}],
    ["acpStop", () => commands.acpStop(), "acp_stop", {}],
    ["acpNewSession", () => commands.acpNewSession(), "acp_new_session", {}],
    [
      "acpPrompt",
      () => commands.acpPrompt("s1", "hi", [attachment]),
      "acp_prompt",
      { sessionId: "s1", text: "hi", attachments: [attachment] },
    ],
    ["acpSessionStatus", () => commands.acpSessionStatus("s1"), "acp_session_status", { sessionId: "s1" }],
    [
      "acpClarifyResponse",
      () => commands.acpClarifyResponse("s1", "c1", "yes"),
      "acp_clarify_response",
      { sessionId: "s1", clarificationId: "c1", response: "yes" },
    ],
    ["acpCancel", () => commands.acpCancel("s1"), "acp_cancel", { sessionId: "s1" }],
    ["gatewayStart", () => commands.gatewayStart(), "gateway_start", {}],
    ["gatewayStatus", () => commands.gatewayStatus(), "gateway_status_cmd", {}],
    ["gatewayStop", () => commands.gatewayStop(), "gateway_stop", {}],
    ["gatewayForceStart", () => commands.gatewayForceStart(4242), "gateway_force_start", { pid: 4242 }],
    ["authGoogleLogin", () => commands.authGoogleLogin(), "auth_google_login", {}],
    ["authGetUser", () => commands.authGetUser(), "auth_get_user", {}],
    ["authLogout()", () => commands.authLogout(), "auth_logout", {}],
    [
      "authLogout(args)",
      () => commands.authLogout({ expected_user: ada, skip_backend: true }),
      "auth_logout",
      { args: { expected_user: ada, skip_backend: true } },
    ],
    [
      "stageFilePath",
      () => commands.stageFilePath("/tmp/a b.pdf"),
      "stage_file_path",
      { input: { path: "/tmp/a b.pdf" } },
    ],
    [
      "stageFileBuffer",
      () => commands.stageFileBuffer({ fileName: "n.md", mimeType: "text/markdown", base64: "aGk=" }),
      "stage_file_buffer",
      { input: { fileName: "n.md", mimeType: "text/markdown", base64: "aGk=" } },
    ],
    [
      "pickFiles",
      () => commands.pickFiles("Attach files"),
      "plugin:dialog|open",
      { options: { title: "Attach files", multiple: true } },
    ],
  ])("%s calls %s with its keys", async (_, call, cmd, args) => {
    const bridge = new FakeBridge().answer(cmd, null).install();
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it.each<[unknown, string[]]>([
    [null, []],
    ["/a", ["/a"]],
    [
      ["/a", "/b"],
      ["/a", "/b"],
    ],
  ])("the file picker's answer %j is a list of paths", async (answer, paths) => {
    new FakeBridge().answer("plugin:dialog|open", answer).install();
    await expect(commands.pickFiles("t")).resolves.toEqual(paths);
  });

  it("passes a command's failure text on unchanged", async () => {
    new FakeBridge().fail("acp_new_session", "ACP adapter not started — call acp_start first").install();
    await expect(commands.acpNewSession()).rejects.toBe("ACP adapter not started — call acp_start first");
  });
});

describe("events", () => {
  it("each handler gets the payload it needs, under the event's exact name", async () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    await on.acpStatus((s) => seen.push(s));
    await on.gatewayStatus((s) => seen.push(s));
    await on.loginSuccess((u) => seen.push(u));
    await on.loginError((m) => seen.push(m));
    await on.forceSignOut((p) => seen.push(["forced", p]));
    await on.sessionUpdate("s-1", (u) => seen.push(u.text));
    bridge.emit("acp:status", { kind: "idle" });
    bridge.emit("gateway:status", { kind: "running", port: 8642 });
    bridge.emit("auth:login-success", { user: ada });
    bridge.emit("auth:login-error", { message: "Login already in progress" });
    bridge.emit("auth:force-sign-out", {});
    bridge.emit("acp:session-update:s-1", { type: "agent_message_chunk", text: "hi" });
    bridge.emit("acp:session-update", { type: "agent_message_chunk", text: "not ours" });
    expect(seen).toEqual([
      { kind: "idle" },
      { kind: "running", port: 8642 },
      ada,
      "Login already in progress",
      ["forced", {}],
      "hi",
    ]);
  });
});

describe("errorText", () => {
  it.each<[unknown, string]>([
    ["disk full", "disk full"],
    [new Error("the native bridge is not available on this page"), "the native bridge is not available on this page"],
    [{ code: 1 }, '{"code":1}'],
    [undefined, "undefined"],
  ])("%j reads as %j", (e, text) => expect(errorText(e)).toBe(text));
});
