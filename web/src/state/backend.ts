// What the page makes of the maker's backend as the native side hands it over: the subscription-status reply of
// tovik_api_fetch, and the failures of tovik_api_fetch and tovik_api_upload_image in plain words.
import type { ProxyFetchResult } from "../bridge";
import { failureSentence } from "./failureText";

// The backend path of the subscription state; the native side adds the signed-in user's email to its query.
export const SUBSCRIPTION_PATH = "/api/user/isSubscriptionDone";

export type Subscription =
  | { kind: "active" }
  | { kind: "none" }
  // The backend answered success with something other than yes or no: shown as it came.
  | { kind: "other"; text: string }
  | { kind: "failed"; text: string };

interface Envelope {
  code: string;
  state: string;
  message: string;
  info: unknown;
}

// The backend's reply envelope (code, state, message, info), or null when the text is not one.
function envelope(text: string): Envelope | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.code !== "string") return null;
  return {
    code: o.code,
    state: typeof o.state === "string" ? o.state : "",
    message: typeof o.message === "string" ? o.message : "",
    info: o.info,
  };
}

// The backend's own codes, as sentences.
const codeSentences: Readonly<Record<string, string>> = {
  "401": "You are not signed in, or your session has expired. Sign in again.",
};

function withReason(sentence: string, reason: string): string {
  const r = reason.trim();
  return r ? `${sentence} (${r})` : sentence;
}

// The subscription state from the reply of tovik_api_fetch on SUBSCRIPTION_PATH. A reply succeeds when its code
// is "1" and its state "success"; its info says whether a subscription is done.
export function readSubscription(reply: ProxyFetchResult): Subscription {
  const e = envelope(reply.text);
  if (e && e.code === "1" && e.state === "success") {
    if (e.info === true || e.info === "true" || e.info === 1) return { kind: "active" };
    if (e.info === false || e.info === "false" || e.info === 0 || e.info === null) return { kind: "none" };
    return { kind: "other", text: typeof e.info === "string" ? e.info : JSON.stringify(e.info) };
  }
  if (e) {
    const sentence = codeSentences[e.code];
    if (sentence) return { kind: "failed", text: sentence };
    return {
      kind: "failed",
      text: withReason("The service could not tell your subscription", e.message || `code ${e.code}`),
    };
  }
  if (!reply.ok) return { kind: "failed", text: `The service answered with status ${reply.status}.` };
  return { kind: "failed", text: "The service's answer about your subscription could not be read." };
}

// A failed upload's status line ("upload failed 413 Payload Too Large: <body>") by its status code.
const uploadStatusSentences: Readonly<Record<string, string>> = {
  "401": "The service did not accept your session. Sign in again and share once more.",
  "403": "The service does not allow you to share this file.",
  "413": "The file is too large for the service.",
};

// A network failure the failure table words (a host not found or not reached, no answer in time, an identity not
// checked) stays as it came, so that the failure line shows the table's sentence with this text behind "Details".
const networkReason = (r: string, whole: string): string | null =>
  failureSentence(whole) === null ? withReason("The service could not be reached", r) : null;

// A failure of tovik_api_fetch or tovik_api_upload_image, in plain words. Texts it does not know stay as they are.
export function backendFailureText(text: string): string {
  if (text === "token expired") return "Your session has expired. Sign in again.";
  if (text === "missing info.filePath in response") return "The service stored the file but gave no address for it.";
  const prefixed: Array<[string, (rest: string, whole: string) => string | null]> = [
    ["Network error: ", networkReason],
    ["read file: ", (r) => withReason("The file could not be read", r)],
    ["request: ", networkReason],
    ["read body: ", (r) => withReason("The service's answer did not arrive whole", r)],
    ["parse json: ", (r) => withReason("The service's answer could not be read", r)],
    ["upload error: ", (r) => withReason("The service refused the file", r === "unknown" ? "" : r)],
    [
      "upload failed ",
      (r) => {
        const status = r.slice(0, r.indexOf(": ") < 0 ? r.length : r.indexOf(": "));
        const sentence = uploadStatusSentences[status.split(" ")[0]] ?? "The service refused the file.";
        return `${sentence.slice(0, -1)} (${status}).`;
      },
    ],
  ];
  for (const [prefix, sentence] of prefixed)
    if (text.startsWith(prefix)) {
      const s = sentence(text.slice(prefix.length), text);
      if (s === null) return text;
      return s.endsWith(".") ? s : s + ".";
    }
  return text;
}
