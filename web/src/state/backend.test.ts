// The subscription reply and the backend failures in plain words.
import { describe, expect, it } from "vitest";
import type { ProxyFetchResult } from "../bridge";
import { backendFailureText, readSubscription, type Subscription } from "./backend";

const reply = (text: string, status = 200): ProxyFetchResult => ({ status, ok: status < 300, text });

describe("readSubscription", () => {
  it.each<[string, ProxyFetchResult, Subscription]>([
    ["info true", reply('{"code":"1","state":"success","info":true}'), { kind: "active" }],
    ["info false", reply('{"code":"1","state":"success","message":"ok","info":false}'), { kind: "none" }],
    ["info null", reply('{"code":"1","state":"success","info":null}'), { kind: "none" }],
    [
      "info of another shape",
      reply('{"code":"1","state":"success","info":{"plan":"pro"}}'),
      {
        kind: "other",
        text: '{"plan":"pro"}',
      },
    ],
    // Success needs both code "1" and state "success".
    [
      "code 1 without success",
      reply('{"code":"1","state":"fail","message":"no plan table","info":true}'),
      {
        kind: "failed",
        text: "The service could not tell your subscription (no plan table)",
      },
    ],
    [
      "the not-logged-in reply",
      reply('{"code":"401","message":"Not logged in, please login first","state":"fail"}', 401),
      {
        kind: "failed",
        text: "You are not signed in, or your session has expired. Sign in again.",
      },
    ],
    [
      "a code without a message",
      reply('{"code":"5003","state":"fail"}'),
      {
        kind: "failed",
        text: "The service could not tell your subscription (code 5003)",
      },
    ],
    [
      "a status 502 page",
      reply("<html>Bad Gateway</html>", 502),
      {
        kind: "failed",
        text: "The service answered with status 502.",
      },
    ],
    [
      "a 200 that is not an envelope",
      reply('{"subscribed":true}'),
      {
        kind: "failed",
        text: "The service's answer about your subscription could not be read.",
      },
    ],
  ])("%s", (_, r, expected) => expect(readSubscription(r)).toEqual(expected));
});

describe("backendFailureText", () => {
  it.each([
    ["token expired", "Your session has expired. Sign in again."],
    ["Network error: [28] Timeout was reached", "The service could not be reached ([28] Timeout was reached)."],
    [
      "read file: No such file or directory (os error 2)",
      "The file could not be read (No such file or directory (os error 2)).",
    ],
    ["request: [7] Couldn't connect to server", "The service could not be reached ([7] Couldn't connect to server)."],
    // Forms the failure table words stay whole for it.
    ...[
      "Network error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "Network error: Could not resolve host: api.example.com",
      "request: SSL certificate problem: certificate has expired",
    ].map((t) => [t, t]),
    [
      "read body: [56] Failure when receiving data",
      "The service's answer did not arrive whole ([56] Failure when receiving data).",
    ],
    ["parse json: syntax error at byte 0", "The service's answer could not be read (syntax error at byte 0)."],
    ["upload error: unknown", "The service refused the file."],
    ["upload error: file type not allowed", "The service refused the file (file type not allowed)."],
    ["upload failed 413 Payload Too Large: <html>", "The file is too large for the service (413 Payload Too Large)."],
    [
      "upload failed 401 Unauthorized: <html>",
      "The service did not accept your session. Sign in again and share once more (401 Unauthorized).",
    ],
    ["upload failed 599 <unknown status code>: x", "The service refused the file (599 <unknown status code>)."],
    ["missing info.filePath in response", "The service stored the file but gave no address for it."],
    // Texts it does not know, and the request function's own internal error, stay as they are.
    ["Internal error: bad method: invalid HTTP method", "Internal error: bad method: invalid HTTP method"],
    ["something else", "something else"],
  ])("%s", (text, plain) => expect(backendFailureText(text)).toBe(plain));
});
