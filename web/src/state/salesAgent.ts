// Words for the sales agent's status and for the answers of an import-folder check.
import type { BridgeInfo, ImportFile, SalesAgentInfo } from "../bridge";

export function describeSalesAgent(info: SalesAgentInfo | null): string {
  if (!info) return "Unknown";
  const s = info.status;
  switch (s.kind) {
    case "idle":
      return "Not started";
    case "starting":
      return "Starting…";
    case "running":
      return `Running on port ${s.port}`;
    case "update_required":
      return info.error ?? `Version ${s.installed} is below the lowest supported ${s.minSupported}: update it first`;
    case "crashed":
      return "Stopped with an error: " + s.message;
    case "stopped":
      return "Stopped";
  }
}

// A start is offered while nothing is up or coming up; a restart whenever a start was made or attempted.
export function canStartSalesAgent(info: SalesAgentInfo | null): boolean {
  return info !== null && info.status.kind !== "running" && info.status.kind !== "starting";
}

export function canRestartSalesAgent(info: SalesAgentInfo | null): boolean {
  return info !== null && info.status.kind !== "idle";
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

// A failed switch of the WhatsApp CRM bridge in plain words: which step stopped it and what was kept.
export function describeBridgeError(text: string): string {
  const steps: Array<[string, string]> = [
    ["persist bridge config: ", "The bridge setting could not be saved, so nothing was changed"],
    [
      "update vantor config.yaml: ",
      "The bridge setting was saved, but the agent's configuration file (config.yaml) could not be updated, so " +
        "nothing was restarted. Fix or remove that file and switch again",
    ],
    [
      "bridge state saved but gateway restart had an issue: ",
      "The bridge was switched and the sales agent restarted, but the agent's gateway did not start again",
    ],
  ];
  for (const [prefix, words] of steps) {
    if (text.startsWith(prefix)) return `${words} (${text.slice(prefix.length)}).`;
  }
  return `The bridge could not be switched: ${text}`;
}

export function describeBridgeManaged(info: BridgeInfo): string {
  return info.whatsappManaged
    ? "WhatsApp goes through the sales agent"
    : "WhatsApp does not go through the sales agent";
}
