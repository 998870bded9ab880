// The native commands and events this page uses, with their argument keys and record shapes. Every call goes
// through ipc.ts; nothing here talks to the hook directly.
import { invoke, listen, type Unlisten } from "./ipc";

// ---- records -------------------------------------------------------------------------------------------------

export type AcpStatus =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "ready"; agentName: string; agentVersion: string }
  | { kind: "error"; message: string };

export type GatewayStatus =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "running"; port: number }
  | { kind: "conflict"; pid: number; name: string; port: number }
  | { kind: "error"; message: string };

export interface AuthUser {
  userId: number;
  email: string;
  name: string;
  avatar: string;
  isNew: boolean;
}

export interface GoogleLoginResult {
  success: boolean;
  user: AuthUser | null;
  error: string | null;
}

// The one argument record whose keys are snake_case.
export interface AuthLogoutArgs {
  expected_user?: AuthUser | null;
  skip_backend?: boolean;
}

// The flat record of every "acp:session-update" event.
export interface AcpSessionUpdate {
  type:
    "agent_message_chunk" | "agent_thought_chunk" | "tool_call" | "plan" | "clarification" | "turn_finished" | "other";
  method: string;
  rawJson: string;
  text: string | null;
  stopReason: string | null;
  toolName: string | null;
  status: string | null;
}

export interface PendingClarificationQuestion {
  question: string;
  choices: string[] | null;
  allowFreeText: boolean;
  allowMultiple: boolean;
}

export interface PendingClarification extends PendingClarificationQuestion {
  clarificationId: string;
  questions: PendingClarificationQuestion[] | null;
}

export interface SessionStatusResponse {
  found: boolean;
  isRunning: boolean;
  queuedCount: number;
  currentPromptText: string | null;
  pendingClarification: PendingClarification | null;
}

export interface PromptResult {
  stopReason: string;
}

export interface StagedFile {
  id: string;
  fileName: string;
  mimeType: string;
  fileSize: number;
  stagedPath: string;
  preview: string | null;
}

export interface PromptAttachmentInput {
  fileName: string;
  mimeType: string;
  stagedPath: string;
}

export interface StageFileBufferInput {
  fileName: string;
  mimeType: string;
  base64: string;
}

// ---- commands ------------------------------------------------------------------------------------------------

export const commands = {
  appPlatform: () => invoke<string>("app_platform"),

  acpStart: () => invoke<AcpStatus>("acp_start"),
  acpStatus: () => invoke<AcpStatus>("acp_status"),
  acpStop: () => invoke<null>("acp_stop"),
  acpNewSession: () => invoke<string>("acp_new_session"),
  acpPrompt: (sessionId: string, text: string, attachments: PromptAttachmentInput[]) =>
    invoke<PromptResult>("acp_prompt", { sessionId, text, attachments }),
  acpSessionStatus: (sessionId: string) => invoke<SessionStatusResponse>("acp_session_status", { sessionId }),
  acpClarifyResponse: (sessionId: string, clarificationId: string, response: string) =>
    invoke<boolean>("acp_clarify_response", { sessionId, clarificationId, response }),
  acpCancel: (sessionId: string) => invoke<null>("acp_cancel", { sessionId }),

  gatewayStart: () => invoke<GatewayStatus>("gateway_start"),
  gatewayStatus: () => invoke<GatewayStatus>("gateway_status_cmd"),
  gatewayStop: () => invoke<null>("gateway_stop"),
  gatewayForceStart: (pid: number) => invoke<GatewayStatus>("gateway_force_start", { pid }),

  authGoogleLogin: () => invoke<GoogleLoginResult>("auth_google_login"),
  authGetUser: () => invoke<AuthUser | null>("auth_get_user"),
  authLogout: (args?: AuthLogoutArgs) => invoke<null>("auth_logout", args ? { args } : {}),

  stageFilePath: (path: string) => invoke<StagedFile>("stage_file_path", { input: { path } }),
  stageFileBuffer: (input: StageFileBufferInput) => invoke<StagedFile>("stage_file_buffer", { input }),

  // The shell's file picker; the chosen paths, none when the user cancelled.
  pickFiles: async (title: string): Promise<string[]> => {
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", { options: { title, multiple: true } });
    if (picked === null || picked === undefined) return [];
    return Array.isArray(picked) ? picked : [picked];
  },
};

// ---- events --------------------------------------------------------------------------------------------------

export const events = {
  acpStatus: "acp:status",
  gatewayStatus: "gateway:status",
  loginSuccess: "auth:login-success",
  loginError: "auth:login-error",
  forceSignOut: "auth:force-sign-out",
} as const;

export function sessionUpdateEvent(sessionId: string): string {
  return "acp:session-update:" + sessionId;
}

export const on = {
  acpStatus: (handler: (s: AcpStatus) => void): Promise<Unlisten> =>
    listen<AcpStatus>(events.acpStatus, (e) => handler(e.payload)),
  gatewayStatus: (handler: (s: GatewayStatus) => void): Promise<Unlisten> =>
    listen<GatewayStatus>(events.gatewayStatus, (e) => handler(e.payload)),
  loginSuccess: (handler: (user: AuthUser) => void): Promise<Unlisten> =>
    listen<{ user: AuthUser }>(events.loginSuccess, (e) => handler(e.payload.user)),
  loginError: (handler: (message: string) => void): Promise<Unlisten> =>
    listen<{ message: string }>(events.loginError, (e) => handler(e.payload.message)),
  forceSignOut: (handler: (payload: unknown) => void): Promise<Unlisten> =>
    listen<unknown>(events.forceSignOut, (e) => handler(e.payload)),
  sessionUpdate: (sessionId: string, handler: (u: AcpSessionUpdate) => void): Promise<Unlisten> =>
    listen<AcpSessionUpdate>(sessionUpdateEvent(sessionId), (e) => handler(e.payload)),
};

// A command's failure as text: the native side rejects with its message, the page's own code with an Error.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
