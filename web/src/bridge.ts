// The native commands and events this page uses, with their argument keys and record shapes. Every call goes
// through ipc.ts; nothing here talks to the hook directly.
import { fieldPieces, invoke, listen, type Unlisten } from "./ipc";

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

export type SalesAgentStatus =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "running"; port: number }
  | { kind: "update_required"; installed: string; minSupported: string; latestVersion: string | null }
  | { kind: "crashed"; message: string }
  | { kind: "stopped" };

// What the page shows of the sales agent; the payload of "sales-agent:status" too.
export interface SalesAgentInfo {
  status: SalesAgentStatus;
  port: number | null;
  url: string | null;
  error: string | null;
  frontendBuilt: boolean;
  frontendVersion: string | null;
  dbPath: string;
  runningVersion: string | null;
  installedVersion: string | null;
}

// The WhatsApp CRM bridge's state: the answer of both bridge commands.
export interface BridgeInfo {
  enabled: boolean;
  gatewayUrl: string;
  whatsappManaged: boolean;
  secretGenerated: boolean;
  localServerPort: number;
}

// One file of an import folder.
export interface ImportFile {
  relativePath: string;
  base64: string;
  size: number;
}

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
    | "agent_message_chunk"
    | "agent_thought_chunk"
    | "tool_call"
    | "plan"
    | "clarification"
    | "turn_finished"
    // The agent asked for permission to run a tool; the native side answered that it is not granted.
    | "permission_request"
    | "other";
  method: string;
  rawJson: string;
  text: string | null;
  stopReason: string | null;
  toolName: string | null;
  status: string | null;
}

// A message or thought chunk's text as the pieces it came in: a long one's pieces (see ipc.ts fieldPieces), else
// the text itself.
export function textPiecesOf(u: AcpSessionUpdate): string[] {
  return fieldPieces(u, "text") ?? [u.text ?? ""];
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

// What a dropped path is; a "file" carries its type and size.
export interface DroppedPathEntry {
  path: string;
  kind: "file" | "directory" | "other" | "missing";
  fileName: string | null;
  mimeType: string | null;
  fileSize: number | null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface MessageDialogOptions {
  message: string;
  title?: string;
  kind?: "info" | "warning" | "error";
  buttons?: "Ok" | "OkCancel" | "YesNo";
}

// The market-agent image features a generated image is filed under.
export type ImageFeature =
  "home" | "cutout" | "resize" | "enhance" | "idphoto" | "outpaint" | "productset" | "longdetail";

// The managed connector types, each with a skill of its own.
// The managed connector types, each with a folder of credential files and a skill in the agent's home.
export type ConnectorType = "norquil" | "norqstore";

export interface ConnectorSkillEnvSyncInput {
  connectorType: string;
  skillInstallPath: string;
  envHints?: Record<string, string>;
}

export interface ConnectorSkillEnvSyncResult {
  connectorType: ConnectorType;
  skillDir: string;
  envFile: string;
  writtenKeys: string[];
}

export interface ConnectorSkillEnvClearResult {
  connectorType: ConnectorType;
  skillDir: string;
  envFile: string;
  removedKeys: string[];
  envFileRemoved: boolean;
}

export interface ConnectorSkillInstallResult {
  connectorType: ConnectorType;
  skillDir: string;
  installer: string;
}

// ---- the native commands ----------------------------------------------------------------------------------------

// How the native side reads one argument: "number" covers its integer and float kinds, "object" a record (named by
// record), "object[]" a list of records, "any" any JSON value. The value's type is for the compiler only.
export type ArgKind = "string" | "bool" | "number" | "string[]" | "number[]" | "object" | "object[]" | "any";

export interface Arg<T, Required extends boolean = boolean> {
  readonly kind: ArgKind;
  readonly required: Required;
  readonly record?: string;
  readonly value?: T;
}

const arg = {
  string: { kind: "string", required: true } as Arg<string, true>,
  bool: { kind: "bool", required: true } as Arg<boolean, true>,
  number: { kind: "number", required: true } as Arg<number, true>,
  strings: { kind: "string[]", required: true } as Arg<string[], true>,
  bytes: { kind: "number[]", required: true } as Arg<number[], true>,
  any: { kind: "any", required: true } as Arg<unknown, true>,
  record: <T extends object>(record?: string): Arg<T, true> => ({ kind: "object", required: true, record }),
  records: <T extends object>(record: string): Arg<T[], true> => ({ kind: "object[]", required: true, record }),
};

// An argument the native side may go without (absent or null).
function optional<T>(a: Arg<T, true>): Arg<T | null, false> {
  return { ...a, required: false };
}

// The arguments of one command, by key.
export type ArgShape = Readonly<Record<string, Arg<unknown>>>;

export interface NativeCommand<Answer, Shape extends ArgShape> {
  readonly args: Shape;
  readonly answer?: Answer;
}

// A command that answers T, with its argument shape: answers<T>()({ key: arg.string, ... }).
function answers<T>() {
  return <Shape extends ArgShape>(args: Shape): NativeCommand<T, Shape> => ({ args });
}

type RequiredKeys<S extends ArgShape> = { [K in keyof S]: S[K] extends Arg<unknown, true> ? K : never }[keyof S];
type ValueOf<A> = A extends Arg<infer T> ? T : never;
type ArgsOf<S extends ArgShape> = { [K in RequiredKeys<S>]: ValueOf<S[K]> } & {
  [K in Exclude<keyof S, RequiredKeys<S>>]?: ValueOf<S[K]>;
};

// Where this build runs and where its updates are published (get_app_build_config).
export interface AppBuildConfig {
  env: string;
  apiBaseUrl: string;
  websiteUrl: string;
  updateBaseUrl: string;
  versionChannel: string;
  logDir: string;
}

// The payload of "update:download-progress": total is 0 when the server announced no length.
export interface UpdateDownloadProgress {
  transferred: number;
  total: number;
  percent: number;
  bytesPerSecond: number;
}

// One installed agent, as the component registry records it.
export interface InstalledAgent {
  agentId: string;
  currentVersion: string;
  installPath: string;
  dataDir: string;
  enabled: boolean;
  port: number | null;
  previousVersion: string | null;
  // Its environment was made for another Python than the agent core runs: it cannot run until installed again.
  needsReinstall: { venvPython: string; runningPython: string } | null;
}

// A release of an agent package as its publisher describes it.
export interface ReleaseManifest {
  componentId: string;
  version: string;
  channel?: string | null;
  platform?: string | null;
  releaseNotes?: string | null;
  minSupportedVersion?: string | null;
  artifact: { url: string; sha512: string; size?: number | null; fileName?: string | null };
  requires?: { app?: string | null };
}

// The answer of an install or apply that ran to its end: applied, or refused by the version check.
export interface ApplyResult {
  applied: boolean;
  version: string | null;
  blocked: string | null;
  message: string;
}

export interface ApplyProgress {
  agentId: string;
  phase: "download" | "verify" | "install" | "plugins" | "complete";
  percent: number;
}

// One long operation the native side keeps for a page loaded again after its web process ended: an agent's install
// or update ("agent-apply", its subject the agent id) or the application's update download ("update-download", its
// subject the address). progress is the last progress event's payload (null before any); outcome is null while it
// runs, then its command's answer ({ok}) or failure text ({error}).
export interface OperationUnderWay {
  id: number;
  kind: "agent-apply" | "update-download";
  subject: string;
  progress: unknown;
  outcome: { ok: unknown } | { error: string } | null;
}

// "agent:status": one installed agent's backend.
export interface AgentStatusEvent {
  agentId: string;
  status:
    | { kind: "idle" }
    | { kind: "starting" }
    | { kind: "running"; port: number }
    | { kind: "crashed"; message: string }
    | { kind: "stopped" };
  port: number | null;
  url: string | null;
  error: string | null;
}

// A connector's credential package, as the backend's sync answer carries it.
export interface ConnectorCredentialSyncInput {
  connectorType: string;
  accountId?: string | null;
  accountName?: string | null;
  credentialsReady?: boolean;
  files?: Array<{ path: string; content: string; contentType?: string | null }>;
}

export interface ConnectorCredentialSyncResult {
  connectorType: string;
  managedDir: string;
  writtenFiles: string[];
  accountId: string | null;
  accountName: string | null;
}

export interface ConnectorCredentialClearResult {
  connectorType: string;
  managedDir: string;
  removed: boolean;
}

export interface ConnectorCredentialLocalState {
  connectorType: string;
  managedDir: string;
  exists: boolean;
  accountName: string | null;
}

// A request to the maker's backend through the native side (tovik_api_fetch), and its raw reply.
export interface ProxyFetchInit {
  method?: string | null;
  headers?: Record<string, string>;
  body?: string | null;
}

export interface ProxyFetchResult {
  status: number;
  ok: boolean;
  text: string;
}

// What voice_realtime_finish answers.
export interface RealtimeTranscriptionResult {
  transcript: string;
  provider: string | null;
  durationMs: number | null;
}

// The payload of "voice:realtime-transcript": the whole transcript so far.
export interface RealtimeTranscriptEvent {
  sessionId: string;
  transcript: string;
  sentenceFinal: boolean;
  sessionFinal: boolean;
}

// The payload of "voice:realtime-error": the session is over.
export interface RealtimeErrorEvent {
  sessionId: string;
  message: string;
}

// The tray's four languages, by their two-letter codes.
export type TrayLanguage = "en" | "zh" | "fr" | "ar";

// What the tray popup asks of the native side; every action hides the popup first.
export type TrayMenuAction = "open-settings" | "open-chat" | "show" | "hide" | "quit";
// The payload of "pet:state-push": what "main" pushes with pet_overlay_push_state, relayed unchanged.
export interface PetStatePush {
  info: unknown;
  activity: unknown;
  busy: boolean;
  awaiting: boolean;
  unread: boolean;
}

export interface OpenDialogOptions {
  title: string;
  multiple: boolean;
  directory?: boolean;
}

// Every native command the page calls, by name, as the native side reads it: the build's command table (and the
// permission table for the shell's "plugin:" commands) is checked against this one in the page's tests.
export const nativeCommands = {
  app_platform: answers<string>()({}),

  // The shell's window module, acting on the calling window.
  "plugin:window|start_dragging": answers<null>()({}),
  "plugin:window|minimize": answers<null>()({}),
  "plugin:window|maximize": answers<null>()({}),
  "plugin:window|unmaximize": answers<null>()({}),
  "plugin:window|is_maximized": answers<boolean>()({}),
  "plugin:window|close": answers<null>()({}),

  acp_start: answers<AcpStatus>()({}),
  acp_status: answers<AcpStatus>()({}),
  acp_stop: answers<null>()({}),
  acp_new_session: answers<string>()({}),
  acp_prompt: answers<PromptResult>()({
    sessionId: arg.string,
    text: arg.string,
    attachments: optional(arg.records<PromptAttachmentInput>("PromptAttachmentInput")),
  }),
  acp_session_status: answers<SessionStatusResponse>()({ sessionId: arg.string }),
  acp_clarify_response: answers<boolean>()({
    sessionId: arg.string,
    clarificationId: arg.string,
    response: arg.string,
  }),
  acp_cancel: answers<null>()({ sessionId: arg.string }),

  gateway_start: answers<GatewayStatus>()({}),
  gateway_status_cmd: answers<GatewayStatus>()({}),
  gateway_stop: answers<null>()({}),
  gateway_force_start: answers<GatewayStatus>()({ pid: arg.number }),
  gateway_api_key: answers<string>()({}),

  sales_agent_get_info: answers<SalesAgentInfo>()({}),
  sales_agent_start: answers<SalesAgentInfo>()({}),
  sales_agent_restart: answers<SalesAgentInfo>()({}),
  sales_agent_open_data_dir: answers<null>()({}),
  read_sales_agent_import_folder: answers<ImportFile[]>()({ path: arg.string }),
  sales_agent_bridge_get: answers<BridgeInfo>()({}),
  sales_agent_bridge_set_enabled: answers<BridgeInfo>()({ enabled: arg.bool }),

  auth_google_login: answers<GoogleLoginResult>()({}),
  auth_get_user: answers<AuthUser | null>()({}),
  auth_logout: answers<null>()({ args: optional(arg.record<AuthLogoutArgs>("AuthLogoutArgs")) }),

  stage_file_path: answers<StagedFile>()({ input: arg.record<{ path: string }>("StageFilePathInput") }),
  stage_file_buffer: answers<StagedFile>()({ input: arg.record<StageFileBufferInput>("StageFileBufferInput") }),

  read_file_as_data_url: answers<string>()({ path: arg.string, mimeType: arg.string }),
  inspect_dropped_paths: answers<DroppedPathEntry[]>()({ paths: arg.strings }),
  write_export_file: answers<null>()({ path: arg.string, content: arg.string }),
  read_file_thumbnail_as_data_url: answers<string>()({ path: arg.string, maxEdge: optional(arg.number) }),
  save_market_agent_upload: answers<string>()({ fileName: arg.string, data: arg.bytes }),
  save_market_agent_generated: answers<string>()({
    feature: arg.string,
    taskId: arg.string,
    index: arg.number,
    srcPath: arg.string,
    fileName: optional(arg.string),
  }),
  save_market_agent_generated_data_url: answers<string>()({
    feature: arg.string,
    taskId: arg.string,
    fileName: arg.string,
    dataUrl: arg.string,
  }),
  delete_market_agent_image: answers<null>()({ path: arg.string }),

  cache_sales_agent_media_for_drag: answers<string>()({
    url: arg.string,
    fileName: arg.string,
    mimeType: arg.string,
    expectedSize: optional(arg.number),
  }),
  start_sales_agent_media_drag: answers<"dropped" | "cancelled">()({ cachedPath: arg.string }),
  download_media_to_path: answers<null>()({ url: arg.string, destPath: arg.string }),

  "plugin:dialog|open": answers<string | string[] | null>()({ options: arg.record<OpenDialogOptions>() }),
  "plugin:dialog|save": answers<string | null>()({ options: arg.record<SaveDialogOptions>() }),
  "plugin:dialog|message": answers<boolean>()({
    message: arg.string,
    title: optional(arg.string),
    kind: optional(arg.string),
    buttons: optional(arg.string),
  }),
  "plugin:store|get": answers<[unknown, boolean]>()({ path: arg.string, key: arg.string }),
  "plugin:store|set": answers<null>()({ path: arg.string, key: arg.string, value: arg.any }),

  "plugin:opener|open_url": answers<null>()({ url: arg.string, with: optional(arg.string) }),

  // Installed agents: the registry's list, install and update from a release, roll back, uninstall, start and stop.
  component_list_installed: answers<InstalledAgent[]>()({}),
  agent_install: answers<ApplyResult>()({ manifest: arg.record<ReleaseManifest>("ReleaseManifest") }),
  component_apply: answers<ApplyResult>()({
    manifest: arg.record<ReleaseManifest>("ReleaseManifest"),
    restart: optional(arg.bool),
  }),
  component_rollback: answers<ApplyResult>()({ agentId: arg.string }),
  agent_uninstall: answers<null>()({ agentId: arg.string, deleteData: arg.bool }),
  agent_start: answers<null>()({ agentId: arg.string }),
  agent_stop: answers<null>()({ agentId: arg.string }),
  agent_restart: answers<null>()({ agentId: arg.string }),
  // The agent's MCP servers and the connectors' skills.
  ensure_mcp_config: answers<null>()({
    lumeralApiKey: arg.string,
    lumeralApiHost: optional(arg.string),
    vantorCoreDir: arg.string,
  }),
  set_composio_mcp_config: answers<null>()({ mcpUrl: arg.string, apiKey: arg.string }),
  sync_connector_skill_env: answers<ConnectorSkillEnvSyncResult>()({
    payload: arg.record<ConnectorSkillEnvSyncInput>("ConnectorSkillEnvSyncInput"),
  }),
  clear_connector_skill_env: answers<ConnectorSkillEnvClearResult>()({
    payload: arg.record<{ connectorType: string; skillInstallPath: string }>("ConnectorSkillEnvClearInput"),
  }),
  install_connector_skill: answers<ConnectorSkillInstallResult>()({
    payload: arg.record<{ connectorType: string; skillInstallPath: string }>("ConnectorSkillInstallInput"),
  }),
  // Dictation.
  prepare_microphone_permission: answers<boolean>()({}),
  // The desktop: the clipboard, the onboarding file, the build's architecture, and opening things.
  write_clipboard: answers<null>()({ text: arg.string }),
  // The local files the clipboard holds as a list (a file manager's Copy), their paths in order; [] when none.
  read_clipboard_file_paths: answers<string[]>()({}),
  write_soul_md: answers<string>()({ content: arg.string }),
  app_arch: answers<string>()({}),
  // "" when the file's program started, else what went wrong.
  shell_open_path: answers<string>()({ path: arg.string }),
  shell_show_item_in_folder: answers<null>()({ path: arg.string }),
  shell_open_microphone_settings: answers<null>()({}),
  voice_realtime_start: answers<string>()({}),
  voice_realtime_append: answers<null>()({ sessionId: arg.string, audioBase64: arg.string }),
  voice_realtime_finish: answers<RealtimeTranscriptionResult>()({ sessionId: arg.string }),
  voice_realtime_cancel: answers<null>()({ sessionId: arg.string }),

  // The application's own update.
  "plugin:app|version": answers<string>()({}),
  get_app_build_config: answers<AppBuildConfig>()({}),
  fetch_update_manifest: answers<string>()({ url: arg.string }),
  download_update_file: answers<{ filePath: string }>()({ url: arg.string }),
  quit_and_install_update: answers<null>()({ path: arg.string }),
  restart_app: answers<null>()({}),

  // The maker's backend, with the signed-in user's session.
  tovik_api_fetch: answers<ProxyFetchResult>()({
    path: arg.string,
    init: optional(arg.record<ProxyFetchInit>("ProxyFetchInit")),
  }),
  tovik_api_upload_image: answers<string>()({ stagedPath: arg.string }),

  // The managed connectors' credential files.
  sync_connector_credentials: answers<ConnectorCredentialSyncResult>()({
    payload: arg.record<ConnectorCredentialSyncInput>("ConnectorCredentialSyncInput"),
  }),
  clear_connector_credentials: answers<ConnectorCredentialClearResult>()({
    payload: arg.record<{ connectorType: string }>("ConnectorCredentialClearInput"),
  }),
  get_connector_credentials_local_state: answers<ConnectorCredentialLocalState>()({ connectorType: arg.string }),

  // The tray popup ("tray-menu" may call the application's commands but no "plugin:" one) and the tray language.
  tray_menu_action: answers<null>()({ action: arg.string }),
  tray_menu_resize: answers<null>()({ height: arg.number, width: optional(arg.number) }),
  hide_tray_menu: answers<null>()({}),
  current_tray_language: answers<TrayLanguage>()({}),
  sync_tray_language: answers<null>()({ language: arg.string }),
  // The floating pet: shown and hidden, click-through, and the state snapshot relayed to every window.
  pet_overlay_open: answers<null>()({}),
  pet_overlay_close: answers<null>()({}),
  // What runs, or has ended, of the long operations a page starts (for a page loaded again after its process ended).
  operations_under_way: answers<OperationUnderWay[]>()({}),
  pet_overlay_push_state: answers<null>()({
    info: arg.any,
    activity: arg.any,
    busy: arg.bool,
    awaiting: arg.bool,
    unread: arg.bool,
  }),
  pet_overlay_set_click_through: answers<null>()({ enabled: arg.bool }),
};

export type CommandName = keyof typeof nativeCommands;
type ShapeOf<N extends CommandName> = (typeof nativeCommands)[N]["args"];
type AnswerOf<N extends CommandName> = Exclude<(typeof nativeCommands)[N]["answer"], undefined>;

// Runs a command of the table with its arguments (none needed when it reads no required one).
function call<N extends CommandName>(
  name: N,
  ...args: [RequiredKeys<ShapeOf<N>>] extends [never] ? [args?: ArgsOf<ShapeOf<N>>] : [args: ArgsOf<ShapeOf<N>>]
): Promise<AnswerOf<N>> {
  return invoke<AnswerOf<N>>(name, args[0]);
}

export const commands = {
  appPlatform: () => call("app_platform"),

  // The page's own window. Closing asks the native side's close rule: "main" hides to the tray, or the program
  // quits when the desktop shows no tray icon.
  windowStartDragging: () => call("plugin:window|start_dragging"),
  windowMinimize: () => call("plugin:window|minimize"),
  windowMaximize: () => call("plugin:window|maximize"),
  windowUnmaximize: () => call("plugin:window|unmaximize"),
  windowIsMaximized: () => call("plugin:window|is_maximized"),
  windowClose: () => call("plugin:window|close"),

  acpStart: () => call("acp_start"),
  acpStatus: () => call("acp_status"),
  acpStop: () => call("acp_stop"),
  acpNewSession: () => call("acp_new_session"),
  acpPrompt: (sessionId: string, text: string, attachments: PromptAttachmentInput[]) =>
    call("acp_prompt", { sessionId, text, attachments }),
  acpSessionStatus: (sessionId: string) => call("acp_session_status", { sessionId }),
  acpClarifyResponse: (sessionId: string, clarificationId: string, response: string) =>
    call("acp_clarify_response", { sessionId, clarificationId, response }),
  acpCancel: (sessionId: string) => call("acp_cancel", { sessionId }),

  gatewayStart: () => call("gateway_start"),
  gatewayStatus: () => call("gateway_status_cmd"),
  gatewayStop: () => call("gateway_stop"),
  gatewayForceStart: (pid: number) => call("gateway_force_start", { pid }),
  // The bearer key of the gateway's local API, fixed for the life of the program.
  gatewayApiKey: () => call("gateway_api_key"),

  salesAgentInfo: () => call("sales_agent_get_info"),
  salesAgentStart: () => call("sales_agent_start"),
  salesAgentRestart: () => call("sales_agent_restart"),
  salesAgentOpenDataDir: () => call("sales_agent_open_data_dir"),
  readImportFolder: (path: string) => call("read_sales_agent_import_folder", { path }),
  salesAgentBridge: () => call("sales_agent_bridge_get"),
  salesAgentBridgeSetEnabled: (enabled: boolean) => call("sales_agent_bridge_set_enabled", { enabled }),

  authGoogleLogin: () => call("auth_google_login"),
  authGetUser: () => call("auth_get_user"),
  // Whoever follows the account on this page is told once the sign-out has ended (see onSignOutEnded).
  authLogout: (args?: AuthLogoutArgs) => call("auth_logout", args ? { args } : {}).finally(signOutEnded),

  stageFilePath: (path: string) => call("stage_file_path", { input: { path } }),
  stageFileBuffer: (input: StageFileBufferInput) => call("stage_file_buffer", { input }),

  readFileAsDataUrl: (path: string, mimeType: string) => call("read_file_as_data_url", { path, mimeType }),
  inspectDroppedPaths: (paths: string[]) => call("inspect_dropped_paths", { paths }),
  writeExportFile: (path: string, content: string) => call("write_export_file", { path, content }),
  thumbnail: (path: string, maxEdge?: number) =>
    call("read_file_thumbnail_as_data_url", maxEdge === undefined ? { path } : { path, maxEdge }),
  saveImageUpload: (fileName: string, data: number[]) => call("save_market_agent_upload", { fileName, data }),
  saveGeneratedImage: (feature: ImageFeature, taskId: string, index: number, srcPath: string, fileName?: string) =>
    call("save_market_agent_generated", { feature, taskId, index, srcPath, fileName: fileName ?? null }),
  saveRenderedImage: (feature: ImageFeature, taskId: string, fileName: string, dataUrl: string) =>
    call("save_market_agent_generated_data_url", { feature, taskId, fileName, dataUrl }),
  deleteImage: (path: string) => call("delete_market_agent_image", { path }),

  // The sales agent's media: cached on disk (the cached path), then dragged out while the button is held.
  cacheMediaForDrag: (url: string, fileName: string, mimeType: string, expectedSize?: number) =>
    call("cache_sales_agent_media_for_drag", { url, fileName, mimeType, expectedSize: expectedSize ?? null }),
  startMediaDrag: (cachedPath: string) => call("start_sales_agent_media_drag", { cachedPath }),
  downloadMediaToPath: (url: string, destPath: string) => call("download_media_to_path", { url, destPath }),

  // The shell's save picker; the chosen path, null when the user cancelled.
  pickSavePath: (options: SaveDialogOptions) => call("plugin:dialog|save", { options }),
  // A question with OK and Cancel; true for OK.
  confirm: (message: string, title: string) =>
    call("plugin:dialog|message", { message, title, kind: "warning", buttons: "OkCancel" }),
  storeGet: async (path: string, key: string): Promise<unknown> => {
    const [value, found] = await call("plugin:store|get", { path, key });
    return found ? value : undefined;
  },
  storeSet: (path: string, key: string, value: unknown) => call("plugin:store|set", { path, key, value }),

  // The shell's file picker; the chosen paths, none when the user cancelled.
  pickFiles: async (title: string): Promise<string[]> => {
    const picked = await call("plugin:dialog|open", { options: { title, multiple: true } });
    if (picked === null || picked === undefined) return [];
    return Array.isArray(picked) ? picked : [picked];
  },

  // The shell's folder picker; the chosen folder, null when the user cancelled.
  pickFolder: async (title: string): Promise<string | null> => {
    const picked = await call("plugin:dialog|open", { options: { title, multiple: false, directory: true } });
    if (picked === null || picked === undefined) return null;
    return Array.isArray(picked) ? (picked[0] ?? null) : picked;
  },

  // Opens an address in the user's browser (or mail program), never inside the page's window.
  openUrl: (url: string) => call("plugin:opener|open_url", { url }),

  listInstalledAgents: () => call("component_list_installed"),
  // Progress arrives as "agent:apply-progress"; a release the version check refuses answers applied false.
  installAgent: (manifest: ReleaseManifest) => call("agent_install", { manifest }),
  applyRelease: (manifest: ReleaseManifest, restart: boolean) => call("component_apply", { manifest, restart }),
  // Back to the version before the last update; one step only.
  rollbackAgent: (agentId: string) => call("component_rollback", { agentId }),
  // Stops the agent and removes its versions, its plug-in copies and, with deleteData, its data.
  uninstallAgent: (agentId: string, deleteData: boolean) => call("agent_uninstall", { agentId, deleteData }),
  agentStart: (agentId: string) => call("agent_start", { agentId }),
  agentStop: (agentId: string) => call("agent_stop", { agentId }),
  agentRestart: (agentId: string) => call("agent_restart", { agentId }),
  // The vision entry names the application's own agent core folder: the page gives none.
  ensureVisionMcp: (apiKey: string, apiHost: string | null) =>
    call("ensure_mcp_config", { lumeralApiKey: apiKey, lumeralApiHost: apiHost, vantorCoreDir: "" }),
  setComposioMcp: (mcpUrl: string, apiKey: string) => call("set_composio_mcp_config", { mcpUrl, apiKey }),
  syncSkillEnv: (connectorType: ConnectorType, skillInstallPath: string, envHints: Record<string, string>) =>
    call("sync_connector_skill_env", { payload: { connectorType, skillInstallPath, envHints } }),
  clearSkillEnv: (connectorType: ConnectorType, skillInstallPath: string) =>
    call("clear_connector_skill_env", { payload: { connectorType, skillInstallPath } }),
  installSkill: (connectorType: ConnectorType, skillInstallPath: string) =>
    call("install_connector_skill", { payload: { connectorType, skillInstallPath } }),
  // Lets this page's origin use the microphone without a prompt ("main" only).
  prepareMicrophone: () => call("prepare_microphone_permission"),
  copyText: (text: string) => call("write_clipboard", { text }),
  // The files a file manager copied, read by the native side: the engine names such a list in a paste but gives the
  // page its addresses empty.
  clipboardFilePaths: () => call("read_clipboard_file_paths"),
  writeSoulMd: (content: string) => call("write_soul_md", { content }),
  appArch: () => call("app_arch"),
  // Opens a local file or folder with its program; rejects with the native side's text when that failed.
  openPath: async (path: string) => {
    const failure = await call("shell_open_path", { path });
    if (failure !== "") throw new Error(failure);
  },
  showInFolder: (path: string) => call("shell_show_item_in_folder", { path }),
  openSoundSettings: () => call("shell_open_microphone_settings"),
  voiceStart: () => call("voice_realtime_start"),
  voiceAppend: (sessionId: string, audioBase64: string) => call("voice_realtime_append", { sessionId, audioBase64 }),
  voiceFinish: (sessionId: string) => call("voice_realtime_finish", { sessionId }),
  voiceCancel: (sessionId: string) => call("voice_realtime_cancel", { sessionId }),

  appVersion: () => call("plugin:app|version"),
  appBuildConfig: () => call("get_app_build_config"),
  fetchUpdateManifest: (url: string) => call("fetch_update_manifest", { url }),
  // The checked installer's path; progress arrives as "update:download-progress".
  downloadUpdate: async (url: string) => (await call("download_update_file", { url })).filePath,
  // Ends the application when the installer starts; answers only a failure.
  installUpdate: (path: string) => call("quit_and_install_update", { path }),
  restartApp: () => call("restart_app"),

  tovikApiFetch: (path: string, init?: ProxyFetchInit) => call("tovik_api_fetch", init ? { path, init } : { path }),
  // Sends a staged file to the backend's chat-share store; the stored file's path there.
  uploadImage: (stagedPath: string) => call("tovik_api_upload_image", { stagedPath }),

  syncConnectorCredentials: (payload: ConnectorCredentialSyncInput) => call("sync_connector_credentials", { payload }),
  clearConnectorCredentials: (connectorType: ConnectorType) =>
    call("clear_connector_credentials", { payload: { connectorType } }),
  connectorLocalState: (connectorType: ConnectorType) =>
    call("get_connector_credentials_local_state", { connectorType }),

  trayMenuAction: (action: TrayMenuAction) => call("tray_menu_action", { action }),
  // The popup's size in logical px: its content's height, its width 244 (400 with the submenu open).
  trayMenuResize: (height: number, width: number) => call("tray_menu_resize", { height, width }),
  hideTrayMenu: () => call("hide_tray_menu"),
  currentTrayLanguage: () => call("current_tray_language"),
  // Makes the language current, stores it for the next start and announces "tray:language-changed".
  syncTrayLanguage: (language: TrayLanguage) => call("sync_tray_language", { language }),
  petOpen: () => call("pet_overlay_open"),
  petClose: () => call("pet_overlay_close"),
  operationsUnderWay: () => call("operations_under_way"),
  petPushState: (state: PetStatePush) => call("pet_overlay_push_state", { ...state }),
  petSetClickThrough: (enabled: boolean) => call("pet_overlay_set_click_through", { enabled }),
};

// ---- events --------------------------------------------------------------------------------------------------

export const events = {
  acpStatus: "acp:status",
  gatewayStatus: "gateway:status",
  salesAgentStatus: "sales-agent:status",
  loginSuccess: "auth:login-success",
  loginError: "auth:login-error",
  forceSignOut: "auth:force-sign-out",
  updateDownloadProgress: "update:download-progress",
  agentStatus: "agent:status",
  agentApplyProgress: "agent:apply-progress",
  agentUpdateComplete: "agent:update-complete",
  fileDrop: "window:file-drop",
  deepLinkReceived: "deep-link:received",
  connectorSignInNeeded: "connector:sign-in-needed",
  voiceTranscript: "voice:realtime-transcript",
  voiceError: "voice:realtime-error",
  trayNavigate: "tray:navigate",
  trayOpenSettings: "tray:open-settings-dialog",
  trayLanguageChanged: "tray:language-changed",
  traySubmenuSide: "tray-menu-submenu-side",
  petStatePush: "pet:state-push",
} as const;

// The events sent once per id, as "<name>:<id>".
export const perIdEvents = {
  sessionUpdate: "acp:session-update",
} as const;

export function sessionUpdateEvent(sessionId: string): string {
  return perIdEvents.sessionUpdate + ":" + sessionId;
}

// The native side announces no sign-out, so the page tells its own parts when one of its sign-outs has ended
// (whether or not it succeeded: the listener asks who is signed in now).
const signOutListeners = new Set<() => void>();

function signOutEnded(): void {
  for (const listener of Array.from(signOutListeners)) listener();
}

export function onSignOutEnded(listener: () => void): Unlisten {
  signOutListeners.add(listener);
  return () => void signOutListeners.delete(listener);
}

export const on = {
  acpStatus: (handler: (s: AcpStatus) => void): Promise<Unlisten> =>
    listen<AcpStatus>(events.acpStatus, (e) => handler(e.payload)),
  gatewayStatus: (handler: (s: GatewayStatus) => void): Promise<Unlisten> =>
    listen<GatewayStatus>(events.gatewayStatus, (e) => handler(e.payload)),
  salesAgentStatus: (handler: (info: SalesAgentInfo) => void): Promise<Unlisten> =>
    listen<SalesAgentInfo>(events.salesAgentStatus, (e) => handler(e.payload)),
  loginSuccess: (handler: (user: AuthUser) => void): Promise<Unlisten> =>
    listen<{ user: AuthUser }>(events.loginSuccess, (e) => handler(e.payload.user)),
  loginError: (handler: (message: string) => void): Promise<Unlisten> =>
    listen<{ message: string }>(events.loginError, (e) => handler(e.payload.message)),
  forceSignOut: (handler: (payload: unknown) => void): Promise<Unlisten> =>
    listen<unknown>(events.forceSignOut, (e) => handler(e.payload)),
  fileDrop: (handler: (paths: string[]) => void): Promise<Unlisten> =>
    listen<{ paths: string[] }>(events.fileDrop, (e) => handler(e.payload.paths)),
  sessionUpdate: (sessionId: string, handler: (u: AcpSessionUpdate) => void): Promise<Unlisten> =>
    listen<AcpSessionUpdate>(sessionUpdateEvent(sessionId), (e) => handler(e.payload)),
  voiceTranscript: (handler: (e: RealtimeTranscriptEvent) => void): Promise<Unlisten> =>
    listen<RealtimeTranscriptEvent>(events.voiceTranscript, (e) => handler(e.payload)),
  voiceError: (handler: (e: RealtimeErrorEvent) => void): Promise<Unlisten> =>
    listen<RealtimeErrorEvent>(events.voiceError, (e) => handler(e.payload)),
  updateDownloadProgress: (handler: (p: UpdateDownloadProgress) => void): Promise<Unlisten> =>
    listen<UpdateDownloadProgress>(events.updateDownloadProgress, (e) => handler(e.payload)),
  agentStatus: (handler: (s: AgentStatusEvent) => void): Promise<Unlisten> =>
    listen<AgentStatusEvent>(events.agentStatus, (e) => handler(e.payload)),
  agentApplyProgress: (handler: (p: ApplyProgress) => void): Promise<Unlisten> =>
    listen<ApplyProgress>(events.agentApplyProgress, (e) => handler(e.payload)),
  // The payload is the agent id itself.
  agentUpdateComplete: (handler: (agentId: string) => void): Promise<Unlisten> =>
    listen<string>(events.agentUpdateComplete, (e) => handler(e.payload)),
  // Each deep link handed to the application, as its URL text.
  deepLinkReceived: (handler: (url: string) => void): Promise<Unlisten> =>
    listen<string>(events.deepLinkReceived, (e) => handler(e.payload)),
  // A connector's callback link synced nothing because nobody was signed in: the connector's type.
  connectorSignInNeeded: (handler: (connectorType: string) => void): Promise<Unlisten> =>
    listen<string>(events.connectorSignInNeeded, (e) => handler(e.payload)),
  // The tray asks "main" to show a path ("/" is the chat).
  trayNavigate: (handler: (path: string) => void): Promise<Unlisten> =>
    listen<string>(events.trayNavigate, (e) => handler(e.payload)),
  trayOpenSettings: (handler: (payload: null) => void): Promise<Unlisten> =>
    listen<null>(events.trayOpenSettings, () => handler(null)),
  trayLanguageChanged: (handler: (code: string) => void): Promise<Unlisten> =>
    listen<string>(events.trayLanguageChanged, (e) => handler(e.payload)),
  petStatePush: (handler: (s: PetStatePush) => void): Promise<Unlisten> =>
    listen<PetStatePush>(events.petStatePush, (e) => handler(e.payload)),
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
