// Typed access to the native side. The shell gives the page one internal hook at document start; everything the
// page asks of the native side goes through invoke(command, args), and native events arrive through listen().

export type Unlisten = () => void;

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export type CommandArgs = Record<string, unknown>;

interface IpcHook {
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent<unknown>) => void): Promise<Unlisten>;
}

function hook(): IpcHook {
  const found = (globalThis as { __TOVIK_IPC__?: IpcHook }).__TOVIK_IPC__;
  if (!found) throw new Error("the native bridge is not available on this page");
  return found;
}

// Runs a native command. The promise rejects with the command's error text, or with an Error when the page has no
// bridge at all.
export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return hook().invoke(cmd, args) as Promise<T>;
}

// Subscribes to a native event through the shell's event module; resolves to the function that ends the
// subscription. Rejects with the shell's refusal in a window that may not subscribe.
export async function listen<T>(event: string, handler: (event: NativeEvent<T>) => void): Promise<Unlisten> {
  return hook().listen(event, handler as (event: NativeEvent<unknown>) => void);
}

// A long string of an event arrives in pieces. The field holds them joined by reference (the engine makes the whole
// string only when it is read), and the pieces themselves are kept on the field's record under this key, by field
// name, so that a reader can take the text a piece at a time instead of making the whole of it at once.
export const FIELD_PIECES = Symbol.for("tovik:pieces");

// The pieces a field of an event's record came in; null when it came whole.
export function fieldPieces(record: object, key: string): string[] | null {
  const pieces = (record as { [FIELD_PIECES]?: Record<string, string[]> })[FIELD_PIECES];
  return pieces && Object.hasOwn(pieces, key) ? pieces[key] : null;
}
