// Words for the sales agent's status, for the answers of an import-folder check and for the steps of the WhatsApp CRM
// bridge's switch.
import type { BridgeInfo, GatewayStatus, ImportFile, SalesAgentInfo } from "../bridge";
import { describeGateway } from "./status";
import { failed, wholeText, type Failed } from "./failureText";

export function describeSalesAgent(info: SalesAgentInfo | null): string {
  if (!info) return "Unknown";
  const s = info.status;
  switch (s.kind) {
    case "idle":
    case "stopped":
      return "Not running";
    case "starting":
      return "Starting…";
    case "running":
      return `Running on port ${s.port}`;
    case "update_required":
      return info.error ?? `Version ${s.installed} is below the lowest supported ${s.minSupported}: update it first`;
    case "crashed":
      return "Failed: " + s.message;
  }
}

// A start is offered while nothing is up or coming up; a restart only while the sales agent's child is up or coming
// up: after a start that failed, a crash or a stop nothing runs, and Start is the one thing to press. While the
// status is unknown because it could not be read (readFailed), Start is offered too: its answer is the status.
export function canStartSalesAgent(info: SalesAgentInfo | null, readFailed: string | null = null): boolean {
  if (info === null) return readFailed !== null;
  return info.status.kind !== "running" && info.status.kind !== "starting";
}

export function canRestartSalesAgent(info: SalesAgentInfo | null): boolean {
  return info !== null && (info.status.kind === "running" || info.status.kind === "starting");
}

// The import folder's refusals in plain words; any other text (a folder or file that cannot be read) as it is.
export function describeImportError(text: string): string {
  const tooLarge = "import_folder_file_too_large:";
  if (text.startsWith(tooLarge)) return `A file is larger than 10 MB: ${text.slice(tooLarge.length)}`;
  switch (text) {
    case "import_folder_not_found":
      return "That folder cannot be found.";
    case "missing_products_workbook":
      return "The folder has no products workbook (an .xlsx file).";
    case "import_folder_file_limit_exceeded":
      return "The folder holds more than 200 files that can be imported.";
    case "import_folder_total_size_exceeded":
      return "The files together are larger than 80 MB.";
    default:
      return text;
  }
}

// "3 files, 1.2 MB".
export function summarizeImport(files: ImportFile[]): string {
  const bytes = files.reduce((n, f) => n + f.size, 0);
  const size = bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MB` : `${Math.ceil(bytes / 1024)} KB`;
  return `${files.length} ${files.length === 1 ? "file" : "files"}, ${size}`;
}

// What the WhatsApp CRM bridge's switch did, step by step: the setting saved (the bridge file, then the agent's
// config.yaml), the agent's gateway restarted, the sales agent restarted. The native side answers the bridge's
// state, or the failure of the first step that stopped it; it always restarts the sales agent once the setting is
// saved, and tells how that went through the sales agent's status only. So the gateway's and the sales agent's
// steps are told from their statuses as read after the switch (null while being read, or a text when they could
// not be read), each followed until it has settled.
export interface BridgeSwitchReport {
  enabled: boolean;
  // The switch's failure text, or null when it answered the bridge's state.
  failure: string | null;
  gateway: GatewayStatus | string | null;
  salesAgent: SalesAgentInfo | string | null;
}

export type BridgeStepOutcome = "done" | "failed" | "not-run" | "pending";

export interface BridgeStep {
  step: "setting" | "gateway" | "sales-agent";
  label: string;
  outcome: BridgeStepOutcome;
  text: string;
  // A failed step's failure (its text is then the failure as one text).
  failure?: Failed;
}

const SAVE_FAILED = "persist bridge config: ";
const CONFIG_FAILED = "update vantor config.yaml: ";
const GATEWAY_FAILED = "bridge state saved but gateway restart had an issue: ";

// The kind of a restarted child's status: the gateway's own, the sales agent's inside its info.
function kindOf(status: GatewayStatus | SalesAgentInfo): string {
  return "status" in status ? status.status.kind : status.kind;
}

// Whether a status read after the switch may still change into the step's end.
export function bridgeStepSettled(status: GatewayStatus | SalesAgentInfo | string | null): boolean {
  if (status === null) return false;
  if (typeof status === "string") return true;
  return kindOf(status) !== "starting";
}

// A restarted child's step, from its status as read after the switch.
function restartStep<S extends GatewayStatus | SalesAgentInfo>(
  status: S | string | null,
  describe: (s: S) => string,
): Pick<BridgeStep, "outcome" | "text" | "failure"> {
  if (status === null) return { outcome: "pending", text: "…" };
  if (typeof status === "string") return failedStep(failed("Its state could not be read", status));
  const kind = kindOf(status);
  if (kind === "running" || kind === "starting")
    return { outcome: kind === "running" ? "done" : "pending", text: describe(status) };
  const s = "status" in status ? status.status : status;
  // A child that ended says why in its message, which the failure table words.
  return failedStep(
    "message" in s && typeof s.message === "string" ? failed("Failed", s.message) : failed(null, describe(status)),
  );
}

function failedStep(failure: Failed): Pick<BridgeStep, "outcome" | "text" | "failure"> {
  return { outcome: "failed", text: wholeText(failure), failure };
}

export function bridgeSwitchSteps(report: BridgeSwitchReport): BridgeStep[] {
  const failure = report.failure ?? "";
  const notRun = { outcome: "not-run", text: "Not restarted." } as const;
  const step = (id: BridgeStep["step"], label: string, end: Pick<BridgeStep, "outcome" | "text">): BridgeStep => ({
    step: id,
    label,
    ...end,
  });
  const savedText = `Saved: the bridge is ${report.enabled ? "on" : "off"}.`;
  let setting: Pick<BridgeStep, "outcome" | "text" | "failure">;
  let restarted = true;
  if (report.failure === null || failure.startsWith(GATEWAY_FAILED)) {
    setting = { outcome: "done", text: savedText };
  } else if (failure.startsWith(SAVE_FAILED)) {
    // The native text goes with the sentence, for the failure table to put it behind "Details".
    setting = failedStep(
      failed("Could not save the setting, so nothing was changed", failure.slice(SAVE_FAILED.length)),
    );
    restarted = false;
  } else if (failure.startsWith(CONFIG_FAILED)) {
    setting = failedStep(
      failed(
        "Saved, but the agent's configuration file config.yaml could not be updated, so fix or remove that file " +
          "and switch again",
        failure.slice(CONFIG_FAILED.length),
      ),
    );
    restarted = false;
  } else {
    // Any other failure comes before the switch's first step.
    setting = failedStep(failed("The bridge could not be switched", failure));
    restarted = false;
  }
  const gateway = !restarted
    ? notRun
    : failure.startsWith(GATEWAY_FAILED)
      ? failedStep(failed("Did not start", failure.slice(GATEWAY_FAILED.length)))
      : restartStep(report.gateway, describeGateway);
  return [
    step("setting", "Bridge setting", setting),
    step("gateway", "Gateway", gateway),
    step("sales-agent", "Sales agent", restarted ? restartStep(report.salesAgent, describeSalesAgent) : notRun),
  ];
}

export function describeBridgeManaged(info: BridgeInfo): string {
  return info.whatsappManaged
    ? "WhatsApp goes through the sales agent"
    : "WhatsApp does not go through the sales agent";
}
