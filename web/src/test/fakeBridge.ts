// A stand-in for the shell's hook: answers commands from the test's script, records every call, and delivers
// events to whoever subscribed.
import type { AcpSessionUpdate } from "../bridge";
import type { NativeEvent, Unlisten } from "../ipc";

type Answer = (args: Record<string, unknown>) => unknown;

// A failed command as the native side reports it: the promise rejects with the error text itself.
export function nativeFailure(text: string): Promise<never> {
  // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the native side rejects with a string
  return Promise.reject(text);
}

// A held call. Each settles the command's promise and returns once it has settled, for act() to wait on.
export interface Pending {
  resolve: (value: unknown) => Promise<void>;
  reject: (text: string) => Promise<void>;
}

export class FakeBridge {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  private readonly answers = new Map<string, Answer>();
  private readonly held = new Map<string, Pending[]>();
  private readonly listeners = new Map<string, Set<(e: NativeEvent<unknown>) => void>>();
  private readonly refused = new Map<string, string>();
  // What a command without an answer of its own and a subscription not refused by name fail with; by default the
  // command is unknown and the subscription taken.
  private commandFailure: (cmd: string) => string = (cmd) => `Command ${cmd} not found`;
  private eventRefusal: ((event: string) => string) | null = null;

  // The command answers with the value (or the function's result); a thrown Error or a nativeFailure() is its
  // failure.
  answer(cmd: string, value: unknown): this {
    this.answers.set(cmd, typeof value === "function" ? (value as Answer) : () => value);
    return this;
  }

  fail(cmd: string, error: string): this {
    this.answers.set(cmd, () => nativeFailure(error));
    return this;
  }

  // A subscription to the event is refused with the text, as the shell refuses one.
  refuse(event: string, error: string): this {
    this.refused.set(event, error);
    return this;
  }

  // Every command without an answer of its own fails with failure(cmd), and, when refusal is given, every
  // subscription not refused by name is refused with refusal(event).
  failOthers(failure: (cmd: string) => string, refusal?: (event: string) => string): this {
    this.commandFailure = failure;
    this.eventRefusal = refusal ?? null;
    return this;
  }

  // The command waits until the test settles it through take().
  hold(cmd: string): this {
    this.answers.delete(cmd);
    this.held.set(cmd, []);
    return this;
  }

  take(cmd: string): Pending {
    const p = this.held.get(cmd)?.shift();
    if (!p) throw new Error(`no call of ${cmd} is waiting`);
    return p;
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  subscribed(event: string): boolean {
    return (this.listeners.get(event)?.size ?? 0) > 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of Array.from(this.listeners.get(event) ?? [])) h({ event, payload });
  }

  install(): this {
    (globalThis as { __TOVIK_IPC__?: unknown }).__TOVIK_IPC__ = {
      invoke: (cmd: string, args: Record<string, unknown>) => this.invoke(cmd, args),
      listen: (event: string, handler: (e: NativeEvent<unknown>) => void) => this.listen(event, handler),
    };
    return this;
  }

  static uninstall(): void {
    delete (globalThis as { __TOVIK_IPC__?: unknown }).__TOVIK_IPC__;
  }

  private invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const waiting = this.held.get(cmd);
    if (waiting) {
      let settle: (outcome: Promise<unknown>) => void = () => {};
      const call = new Promise<unknown>((resolve) => (settle = resolve));
      const settled = call.then(
        () => {},
        () => {},
      );
      waiting.push({
        resolve: (value) => {
          settle(Promise.resolve(value));
          return settled;
        },
        reject: (text) => {
          settle(nativeFailure(text));
          return settled;
        },
      });
      return call;
    }
    const a = this.answers.get(cmd);
    if (!a) return nativeFailure(this.commandFailure(cmd));
    // What the answer throws rejects the call.
    return new Promise((resolve) => resolve(a(args)));
  }

  private listen(event: string, handler: (e: NativeEvent<unknown>) => void): Promise<Unlisten> {
    this.calls.push({ cmd: "listen", args: { event } });
    const refusal = this.refused.get(event) ?? this.eventRefusal?.(event);
    if (refusal !== undefined) return nativeFailure(refusal);
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return Promise.resolve(() => {
      this.listeners.get(event)?.delete(handler);
    });
  }
}

// A session update as the native side sends it for a notification of the agent.
export function update(
  type: AcpSessionUpdate["type"],
  fields: { text?: string; toolName?: string; status?: string; stopReason?: string; params?: unknown } = {},
): AcpSessionUpdate {
  return {
    type,
    method: type === "turn_finished" ? "_session/turn_finished" : "session/update",
    rawJson: JSON.stringify(fields.params ?? null),
    text: fields.text ?? null,
    stopReason: fields.stopReason ?? null,
    toolName: fields.toolName ?? null,
    status: fields.status ?? null,
  };
}
