// The page's store of native state against a fake bridge: which answer wins over an event, asking again, and a
// status followed through several events.
import { afterEach, describe, expect, it } from "vitest";
import { commands, type GatewayStatus } from "./bridge";
import { followAccount, NativeStore, readAccount, type Follow } from "./nativeState";
import { FakeBridge } from "./test/fakeBridge";

const ada = { userId: 7, email: "ada@example.com", name: "Ada", avatar: "", isNew: false };

let store: NativeStore | null = null;
afterEach(() => {
  store?.close();
  FakeBridge.uninstall();
});

// A store over a fresh bridge; the entry starts (asks, and follows) as its first reader subscribes.
function reading<S>(bridge: FakeBridge, query: () => Promise<S>, follow: Follow<S> | null = null) {
  bridge.install();
  store = new NativeStore();
  const entry = store.entry(query, follow);
  entry.subscribe(() => {});
  return entry;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const running: GatewayStatus = { kind: "running", port: 8642 };
let gatewayBridge: FakeBridge;

describe("a status's answers and events", () => {
  it("keeps an event over an answer to a question asked before it, and the latest question's answer", async () => {
    const bridge = new FakeBridge().hold("gateway_status_cmd");
    const entry = reading<GatewayStatus>(bridge, commands.gatewayStatus);
    entry.set({ kind: "running", port: 8642 });
    await bridge.take("gateway_status_cmd").resolve({ kind: "idle" });
    expect(entry.read().status).toEqual({ kind: "running", port: 8642 });

    // Asked twice: the first answer, coming last, is older than the second.
    const first = entry.again();
    const second = entry.again();
    await bridge.take("gateway_status_cmd").resolve({ kind: "starting" });
    await bridge.take("gateway_status_cmd").resolve({ kind: "idle" });
    await Promise.all([first, second]);
    expect(entry.read().status).toEqual({ kind: "idle" });
  });

  // What is sent and what comes, in order, from a status read as idle: a command held (gateway_start, answering
  // "starting"), the other things, the command's answer. The newest by when it was sent or came is shown.
  it.each<[string, (entry: ReturnType<typeof reading<GatewayStatus>>) => Promise<unknown>, GatewayStatus]>([
    [
      "an event that came after the command was sent wins over its answer",
      (e) => Promise.resolve(e.set(running)),
      running,
    ],
    ["with nothing since the command was sent, its answer is shown", () => Promise.resolve(), { kind: "starting" }],
    [
      "a question asked after it, answered first, wins over its answer",
      async (e) => {
        const asked = e.again();
        await gatewayBridge.take("gateway_status_cmd").resolve(running);
        return asked;
      },
      running,
    ],
  ])("%s", async (_, meanwhile, shown) => {
    gatewayBridge = new FakeBridge().answer("gateway_status_cmd", { kind: "idle" }).hold("gateway_start");
    const entry = reading<GatewayStatus>(gatewayBridge, commands.gatewayStatus);
    await settle();
    gatewayBridge.hold("gateway_status_cmd");
    const answered = entry.command(commands.gatewayStart);
    await meanwhile(entry);
    await gatewayBridge.take("gateway_start").resolve({ kind: "starting" });
    // The answer is the command's caller's, whether recorded or not.
    await expect(answered).resolves.toEqual({ kind: "starting" });
    expect(entry.read().status).toEqual(shown);
  });

  it("takes the answer of the later of two commands, whichever comes first", async () => {
    const bridge = new FakeBridge().answer("gateway_status_cmd", { kind: "idle" }).hold("gateway_start");
    const entry = reading<GatewayStatus>(bridge, commands.gatewayStatus);
    await settle();
    const first = entry.command(commands.gatewayStart);
    const second = entry.command(commands.gatewayStart);
    const [firstCall, secondCall] = [bridge.take("gateway_start"), bridge.take("gateway_start")];
    await secondCall.resolve(running);
    await firstCall.resolve({ kind: "starting" });
    await Promise.all([first, second]);
    expect(entry.read().status).toEqual(running);
  });

  it("puts a failed reading away once a status comes", async () => {
    const bridge = new FakeBridge().fail("gateway_status_cmd", "gateway state lock poisoned");
    const entry = reading<GatewayStatus>(bridge, commands.gatewayStatus);
    await settle();
    expect(entry.read()).toMatchObject({ status: null, readFailed: "gateway state lock poisoned" });
    entry.set({ kind: "starting" });
    expect(entry.read()).toMatchObject({ status: { kind: "starting" }, readFailed: null });
  });
});

describe("the account", () => {
  it("follows a sign-in, an expired session (the user kept for its sign-out) and a sign-out's end", async () => {
    const bridge = new FakeBridge().answer("auth_get_user", null).answer("auth_logout", null);
    const entry = reading(bridge, readAccount, followAccount);
    await settle();
    expect(entry.read().status).toEqual({ user: null, expired: false });
    bridge.emit("auth:login-success", { user: ada });
    expect(entry.read().status).toEqual({ user: ada, expired: false });
    bridge.emit("auth:force-sign-out", {});
    expect(entry.read().status).toEqual({ user: ada, expired: true });
    // After a sign-out (here one the native side refused to end) the page asks who is signed in.
    bridge.answer("auth_get_user", ada).fail("auth_logout", "disk full");
    await commands.authLogout().catch(() => {});
    await settle();
    expect(entry.read().status).toEqual({ user: ada, expired: false });
    expect(bridge.callsOf("auth_get_user")).toHaveLength(2);
  });

  it("says when one of its events cannot be followed, and leaves none of the others followed", async () => {
    const bridge = new FakeBridge().answer("auth_get_user", ada).refuse("auth:force-sign-out", "not allowed here");
    const entry = reading(bridge, readAccount, followAccount);
    await settle();
    expect(entry.read()).toMatchObject({ status: { user: ada }, followFailed: "not allowed here" });
    expect(bridge.subscribed("auth:login-success")).toBe(false);
  });
});
