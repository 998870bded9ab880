// The managed connectors as the Connectors section shows them: their names, the callback link that says an
// account was just connected, the package in the backend's sync answer, and the words for a card's local state.
import type {
  ConnectorCredentialLocalState,
  ConnectorCredentialSyncInput,
  ConnectorType,
  ProxyFetchResult,
} from "../bridge";

export const connectorTypes: readonly ConnectorType[] = ["norqstore", "norquil"];

export const connectorNames: Record<ConnectorType, string> = { norqstore: "Norqstore", norquil: "Norquil" };

// Where the backend hands out a connector's credential package.
export function credentialSyncPath(type: ConnectorType): string {
  return `/api/integration/connectors/${type}/credentials/sync`;
}

// The connector a callback link names ("tovik://oauth/callback?connector=norquil&..."), or null for any other link.
export function callbackConnector(url: string): ConnectorType | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "tovik:" || parsed.host !== "oauth" || parsed.pathname !== "/callback") return null;
  const connector = parsed.searchParams.get("connector");
  return connector === "norqstore" || connector === "norquil" ? connector : null;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The package of the backend's sync answer, bare or as the "info" of a successful envelope, or the reason there is
// none as a sentence for the user.
export function packageFromReply(reply: ProxyFetchResult): ConnectorCredentialSyncInput | string {
  if (reply.status === 401) return "You are not signed in: sign in, then sync again.";
  if (!reply.ok) return `The server answered with status ${reply.status}.`;
  let value: unknown;
  try {
    value = JSON.parse(reply.text);
  } catch {
    return "The server's answer could not be read.";
  }
  if (!isRecord(value)) return "The server's answer could not be read.";
  if (typeof value.connectorType === "string") return value as unknown as ConnectorCredentialSyncInput;
  const successful =
    (value.code === undefined || value.code === null || value.code === "1") &&
    (value.state === undefined || value.state === null || value.state === "success") &&
    value.not_success !== true &&
    value.success !== false;
  if (!successful)
    return typeof value.message === "string" && value.message
      ? `The server says: ${value.message}`
      : "The account is not ready yet.";
  if (isRecord(value.info)) return value.info as unknown as ConnectorCredentialSyncInput;
  return "The server sent no credentials.";
}

// "Set up as Shop A", "Set up", "Not set up".
export function describeLocalState(state: ConnectorCredentialLocalState | null): string {
  if (!state) return "…";
  if (!state.exists) return "Not set up";
  return state.accountName ? `Set up as ${state.accountName}` : "Set up";
}

// Whether two readings of a connector's state differ in what the card shows.
export function stateChanged(
  before: ConnectorCredentialLocalState | null,
  after: ConnectorCredentialLocalState,
): boolean {
  return !before || before.exists !== after.exists || before.accountName !== after.accountName;
}
