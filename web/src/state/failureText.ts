// The page's one failure-text table: each failure the user sees is one sentence that says what happened and what
// to do about it, with the native side's text behind "Details".
//
// A failure comes in as a value: the caller's own words for what failed ("Could not install demo"), if any, and the
// native text. Known native forms (a missing agent core or Python module, a network that
// cannot be reached, no program to open a link or a file, a missing file or program) are worded here, with the
// caller's words in front where the form does not say itself what failed. Any other native text goes behind
// "Details", and the caller's words stand alone, unless the native text is already a sentence of its own.

// Who failed, where a form alone does not say: the core folder and the Python modules are the agent's and the
// gateway's alike.
export type FailureContext = "agent" | "gateway" | "sales agent";

// A failure as it travels from where it happened to the line that shows it: the page's own words for what failed
// (null when the native text says it alone, or is itself the page's sentence) and the native side's text.
export interface Failed {
  what: string | null;
  native: string;
}

export function failed(what: string | null, native: string): Failed {
  return { what, native };
}

// The failure as one text, the page's words first: what an exported chat and the end-to-end tests' lines write.
export function wholeText({ what, native }: Failed): string {
  return what === null ? native : native === "" ? what : `${what}: ${native}`;
}

// What a failure line shows: the sentence, the native text behind "Details" (null when the sentence is all of it),
// and whether the log folder is to be offered (its path and a button that opens it).
export interface Failure {
  sentence: string;
  details: string | null;
  logFolder: boolean;
}

interface Match {
  m: RegExpExecArray;
  context: FailureContext | undefined;
  // The caller's words for what failed ("Could not install demo"), when they came before the native text.
  head: string | null;
  // The log folder's path, when the page knows it.
  logDir: string | null;
}

interface Form {
  // Matched from the start of the native text or after a ": " in it: a form in parentheses or after other words is
  // a detail of some other sentence, which stays as it is.
  form: RegExp;
  // When given, the form is known only after the caller's words that this matches.
  head?: RegExp;
  words: (match: Match) => string;
  logFolder?: boolean;
}

const CORE_SETTING = "VANTOR_CORE_DIR";
const SALES_AGENT_SETTING = "VANTOR_TOVIK_SALES_AGENT_DIR";
const GOOGLE_CLIENT_SETTINGS = "VANTOR_TOVIK_GOOGLE_CLIENT_ID and VANTOR_TOVIK_GOOGLE_CLIENT_SECRET";

// The words a turn's failure starts with when the agent answered its prompt with a failure of its own.
export const AGENT_DID_NOT_ANSWER = "The agent could not answer this message";

// The page's own words for what failed that need the user's next step whatever the native text is: the sentence
// is those words and the step, and the native text (the agent's own error, say) goes behind "Details" even when
// it is a sentence.
const NEXT_STEPS = new Map<string, string>([
  [AGENT_DID_NOT_ANSWER, "send it again, or open a new session if it fails again"],
]);

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// "Could not install demo because <what>", or "<What>" without the caller's words.
function lead(head: string | null, what: string): string {
  return head ? `${head} because ${what}` : capitalized(what);
}

// "The agent could not start because <what>"; the caller's words, or what stands alone, without a context.
function couldNotStart({ context, head }: Match, what: string): string {
  return context ? `The ${context} could not start because ${what}` : lead(head, what);
}

function again(context: FailureContext | undefined): string {
  return context ? `start the ${context} again` : "try again";
}

// "exit code: 1" -> "exit code 1"; "signal: 9 (SIGKILL)" -> "signal 9 (SIGKILL)".
function exitWords(status: string): string {
  return status.replace(/^(exit code|signal): /, "$1 ");
}

// A path the native side wrote in double quotes with backslash escapes.
function unquote(quoted: string): string {
  try {
    const value: unknown = JSON.parse(quoted);
    return typeof value === "string" ? value : quoted;
  } catch {
    return quoted;
  }
}

// The file or folder a "file://" address names, or the address itself when it is another kind.
function pathOfUri(uri: string): string {
  if (!uri.startsWith("file://")) return uri;
  try {
    return decodeURIComponent(uri.slice("file://".length));
  } catch {
    return uri;
  }
}

const PYTHON_IN_VENV = /\/\.?venv\/bin\/python$/;
const NO_HANDLER = "No application is registered as handling this file";

// "the log folder /home/ada/.local/state/tovik/logs", or without the path while the page does not know it.
function logFolder({ logDir }: Match): string {
  return logDir ? `the log folder ${logDir}` : "the log folder";
}

// The caller's words for opening a folder.
const OPENS_A_FOLDER = /^Could not open the [\w ]*folder$/;

function noFolderApp({ m }: Match): string {
  return `No application opens folders on this desktop: install a file manager, or open ${pathOfUri(m[1])} in one.`;
}

function fileManagerFailed({ m, head }: Match): string {
  return (
    lead(head, "the file manager did not start") +
    `: install a file manager or choose a default one in your desktop's settings, or open ${pathOfUri(m[1])} in ` +
    `one yourself.`
  );
}

function noFolderOpener(): string {
  return "No application opens folders on this desktop: install a file manager, then try again.";
}

const FORMS: Form[] = [
  // The agent core's folder, for the agent and the gateway ("locate vantor-core: ...").
  {
    form: /locate vantor-core: (?:agent core folder|vantor-core directory) not found at (.+?)(?: \(set VANTOR_CORE_DIR to the agent core's folder\))?$/s,
    words: (x) =>
      couldNotStart(x, `the agent core folder ${x.m[1]} does not exist`) +
      `: put the agent core there and ${again(x.context)}, or start Tovik again with ${CORE_SETTING} set to the ` +
      `agent core's folder.`,
  },
  {
    form: /locate vantor-core: No Python interpreter found\. Expected one of \[("(?:[^"\\]|\\.)*")/s,
    words: (x) => {
      const folder = unquote(x.m[1]).replace(PYTHON_IN_VENV, "");
      return (
        couldNotStart(x, `the agent core folder ${folder} has no Python`) +
        `: create its Python environment with "python3 -m venv ${folder}/.venv" (or install python3), then ` +
        `${again(x.context)}.`
      );
    },
  },
  // A Python module the child could not import, as the last line of its error output words it
  // ("ModuleNotFoundError: No module named 'x'"). The gateway's whole error output is in gateway.log.
  {
    form: /No module named '?([\w.]+)'?/i,
    words: (x) =>
      `${x.context ? `The ${x.context} stopped because the` : x.head ? `${x.head} because the` : "The"} Python ` +
      `module "${x.m[1]}" is missing from ` +
      (x.context === "sales agent"
        ? "its Python environment: install it there, "
        : "the agent core: install it into the agent core's Python environment, ") +
      `then ${again(x.context)}` +
      (x.context === "gateway" ? ` (gateway.log in ${logFolder(x)} has the whole error).` : "."),
    logFolder: true,
  },
  // The gateway's child ended or stayed silent while it was starting; why is in its own error output.
  {
    form: /gateway process exited during startup \((.+?)\); last probe: [^]*?(?:\. Its last error output: (.+))?$/,
    words: (x) =>
      `The gateway stopped while starting (${exitWords(x.m[1])})` +
      (x.m[2] ? `, saying "${x.m[2]}"` : "") +
      `: gateway.log in ${logFolder(x)} says why; put that right, then start the gateway again.`,
    logFolder: true,
  },
  {
    form: /gateway did not become ready within (\d+)s: /,
    words: (x) =>
      `The gateway did not answer within ${x.m[1]} seconds of starting and was stopped: gateway.log in ` +
      `${logFolder(x)} says why; put that right, then start the gateway again.`,
    logFolder: true,
  },
  // The sales agent's folder and its Python ("locate sales-agent: ...").
  {
    form: /locate sales-agent: sales-agent directory not found at (.+)$/s,
    words: ({ m }) =>
      `The sales agent could not start because its folder ${m[1]} does not exist: install the sales agent there, ` +
      `or start Tovik again with ${SALES_AGENT_SETTING} set to its folder.`,
  },
  {
    form: /locate sales-agent: sales-agent venv not found at (.+?)\. Run /s,
    words: ({ m }) => {
      const folder = m[1].replace(PYTHON_IN_VENV, "");
      return (
        `The sales agent could not start because its folder ${folder} has no Python environment (.venv): create ` +
        `it with "python3 -m venv ${folder}/.venv" and install the sales agent's packages into it, then start it ` +
        `again.`
      );
    },
  },
  {
    form: /locate sales-agent: sales-agent venv exists but uvicorn isn't installed\..* at (.+?)\.$/s,
    words: ({ m }) => {
      const folder = m[1].replace(PYTHON_IN_VENV, "");
      return (
        `The sales agent could not start because the Python package "uvicorn" is missing from its environment in ` +
        `${folder}: install it with "${folder}/.venv/bin/pip install uvicorn", then start it again.`
      );
    },
  },
  // The sales agent's fixed port, held by another program or by an earlier sales agent of ours. The native texts
  // say to click Restart; nothing runs then, so the page's way again is its Start.
  {
    form: /Port (\d+) is already in use by (.+?) \(pid (\d+)\)\. Sales Agent needs this fixed port/s,
    words: ({ m }) =>
      `The sales agent could not start because its port ${m[1]} is taken by another program, ${m[2]} (process ` +
      `${m[3]}): stop that program, then start the sales agent again.`,
  },
  {
    form: /Port (\d+) is held by orphan (.+?) \(pid (\d+)\) but auto-kill failed: /s,
    words: ({ m }) =>
      `The sales agent could not start because an earlier sales agent, ${m[2]} (process ${m[3]}), still holds its ` +
      `port ${m[1]} and could not be ended: end it with "kill -9 ${m[3]}", then start the sales agent again.`,
  },
  {
    form: /Killed orphan (.+?) \(pid (\d+)\) but port (\d+) is still held\./s,
    words: ({ m }) =>
      `The sales agent could not start because its port ${m[3]} was still taken after an earlier sales agent, ` +
      `${m[1]} (process ${m[2]}), was ended: start the sales agent again.`,
  },
  // The desktop's opener: a folder, a web link, a file. A folder is opened by the sales agent's "open data dir",
  // shown with a file selected by "reveal in dir", and opened by the caller's words for a folder ("Could not open
  // the log folder") through the plain opener: one wording for all of them.
  {
    form: new RegExp(`(?:open data dir|reveal in dir): Launcher (\\S+) failed with ${NO_HANDLER}`),
    words: noFolderApp,
  },
  { form: new RegExp(`Launcher (file://\\S+) failed with ${NO_HANDLER}`), head: OPENS_A_FOLDER, words: noFolderApp },
  {
    form: /(?:open data dir|reveal in dir): Launcher (\S+) failed with (?:.+)$/s,
    words: fileManagerFailed,
  },
  { form: /Launcher (file:\/\/\S+) failed with (?:.+)$/s, head: OPENS_A_FOLDER, words: fileManagerFailed },
  {
    form: /open data dir: no opener available|reveal in dir: no opener is available/,
    words: noFolderOpener,
  },
  { form: /no opener (?:is )?available$/, head: OPENS_A_FOLDER, words: noFolderOpener },
  {
    form: /Launcher (https?:\S+) failed with (?:.+)$/s,
    words: ({ m, head }) =>
      lead(head, "no web browser could open the link") +
      `: install a web browser or choose a default one in your desktop's settings, or open ${m[1]} in a browser ` +
      `yourself.`,
  },
  {
    form: /no opener (?:is )?available$/,
    words: ({ head }) =>
      lead(head, "no program on this desktop opens links and files") +
      ": install a web browser and a file manager, then try again.",
  },
  {
    form: new RegExp(`Launcher (\\S+) failed with ${NO_HANDLER}`),
    words: ({ m, head }) =>
      lead(head, "no application on this desktop opens this kind of file") +
      `: install one that does, or open ${pathOfUri(m[1])} in another program.`,
  },
  {
    form: /Launcher (\S+) failed with (?:.+)$/s,
    words: ({ m, head }) =>
      lead(head, "the program meant to open it did not start") +
      ": choose another default program for it in your desktop's settings" +
      (m[1].includes("://") ? `, or open ${pathOfUri(m[1])} yourself.` : ", then try again."),
  },
  {
    form: /open microphone settings: (?:no sound settings program is installed|no opener is available)/,
    words: () =>
      "No sound settings program is installed on this desktop: check the microphone in your desktop's own settings.",
  },
  // Sign-in in a build made without a Google client.
  {
    form: /Google sign-in is not configured: no OAuth client id/,
    words: () =>
      `Google sign-in is not set up in this build: start Tovik again with ${GOOGLE_CLIENT_SETTINGS} set to a ` +
      `Google OAuth client's id and secret.`,
  },
  // The gateway's port, taken by another program between the conflict and the forced start.
  {
    form: /port (\d+) is now held by a different process \(pid (\d+) "(.*)"\); please retry$/s,
    words: ({ m, head }) =>
      lead(head, `port ${m[1]} is now held by another program, ${m[3]} (process ${m[2]})`) + ": try again.",
  },
  // Skills and MCP servers: what the page sent that the native side refused, and the agent's config.yaml.
  {
    form: /connector skill installer not found/,
    words: ({ head }) => lead(head, "the skill folder has no install.ps1") + ": check the folder name.",
  },
  {
    form: /skill install path is empty/,
    words: ({ head }) => lead(head, "no skill folder is named") + ": type the skill's folder first.",
  },
  {
    form: /skill install path is invalid/,
    words: ({ head }) =>
      lead(head, "the skill folder is not inside the agent's skills folder") + ": name a folder inside it.",
  },
  {
    form: /connector skill installer timed out after/,
    words: ({ head }) => lead(head, "the install script took too long and was stopped") + ": try again.",
  },
  {
    form: /mcp_url must be an https URL$/,
    words: ({ head }) => lead(head, "the address does not start with https://") + ": type an https:// address.",
  },
  {
    form: /mcp_url must not be empty$/,
    words: ({ head }) => lead(head, "no address is typed") + ": type the server's address.",
  },
  {
    form: /api_key must not be empty$/,
    words: ({ head }) => lead(head, "no API key is typed") + ": type the API key.",
  },
  {
    form: /failed to parse config\.yaml/,
    words: ({ head }) =>
      lead(head, "the agent's config.yaml cannot be read as YAML") +
      ": it was left as it is; put it right, then try again.",
  },
  // A program that is not installed.
  {
    form: /run (?:.+?): PowerShell \(pwsh\) is not installed/s,
    words: ({ head }) =>
      lead(head, "its installer is a PowerShell script and PowerShell (pwsh) is not installed") +
      ": install PowerShell for Linux (the powershell package, which gives the pwsh command), then try again.",
  },
  {
    form: /failed to spawn (\S+): No such file or directory/,
    words: ({ m, head }) =>
      lead(head, `the program ${m[1]} is not there`) + ": install it or put it back, then try again.",
  },
  // The network.
  {
    form: /Could not resolve (?:host|proxy): (\S+)|Couldn't resolve (?:host|proxy) name/,
    words: ({ m, head }) =>
      lead(head, `${m[1] ?? "the server"} could not be found on the network`) +
      ": check that this computer is online (and its proxy settings), then try again.",
  },
  {
    form: /Failed to connect to (\S+) port \d+|Couldn't connect to server|Network is unreachable|Connection refused/,
    words: ({ m, head }) =>
      lead(head, `${m[1] ?? "the server"} could not be reached`) +
      ": check that this computer is online (and its proxy settings), then try again.",
  },
  {
    form: /(?:Connection|Operation|Resolving) timed out|Timeout was reached/,
    words: ({ head }) =>
      lead(head, "the server did not answer in time") + ": check that this computer is online, then try again.",
  },
  {
    form: /SSL certificate problem|SSL connect error|server certificate verification failed/,
    words: ({ head }) =>
      lead(head, "the server's identity could not be checked") +
      ": check the computer's date and any proxy between it and the internet, then try again.",
  },
  {
    form: /HTTP (\d{3})(?: ([A-Za-z][A-Za-z -]*))?$/,
    words: ({ m, head }) =>
      lead(head, `the server answered ${m[1]}${m[2] ? ` ${m[2]}` : ""}`) +
      (m[1].startsWith("5")
        ? ": the server has a problem; try again later."
        : ": try again later, and update Tovik if it goes on."),
  },
  // Updates: what the update server published, and a download that is not what was published.
  {
    form: /the update information (is not valid JSON|is empty|names no valid version|names no download address)$/,
    words: ({ m, head }) => lead(head, `the update information on the server ${m[1]}`) + ": try again later.",
  },
  {
    form: /signature does not match|update installer not verified/,
    words: ({ head }) =>
      lead(head, "the downloaded file is not the one that was published (its signature does not match)") +
      ": download the update again, and do not install the file by hand.",
  },
  // An agent's package that is not the one its release names.
  {
    form: /sha512 mismatch for (\S+): /,
    words: ({ head }) =>
      lead(head, "the downloaded package is not the one the release names (its checksum does not match)") +
      ": try again; if it goes on, the release itself is faulty.",
  },
  // A file or folder that is not there.
  {
    form: /cannot make an empty path absolute$/,
    words: ({ head }) => lead(head, "no file is named") + ".",
  },
  {
    form: /File not found: (.+)$|path doesn't exist$/s,
    words: ({ m, head }) =>
      lead(head, m[1] ? `${m[1]} is no longer there` : "it is no longer there") +
      ": check that it was not moved or deleted, then try again.",
  },
  {
    form: /(?:.*?)(?:(\/[^:]*): )?No such file or directory(?: \(os error 2\))?$/s,
    words: ({ m, head }) =>
      lead(head, `${m[1] ?? "a file or folder it needs"} is not there`) +
      ": check that it was not moved or deleted, then try again.",
  },
];

// A native text that is already a sentence for the user (the native side's own words on how the agent ended, or a
// caller's own wording of a native text): it stays in the sentence. A log chain ("read x: ...") never is one.
function isSentence(text: string): boolean {
  return /^(?:The|This|That|A|An|No|You|Your|It|Its) /.test(text) || (/[.!?]$/.test(text) && !text.includes(": "));
}

interface Known {
  sentence: string;
  logFolder: boolean;
}

function knownForm(
  native: string,
  context: FailureContext | undefined,
  head: string | null,
  logDir: string | null,
): Known | null {
  for (const form of FORMS) {
    if (form.head && (head === null || !form.head.test(head))) continue;
    const m = form.form.exec(native);
    if (m && (m.index === 0 || native.startsWith(": ", m.index - 2))) {
      return { sentence: form.words({ m, context, head, logDir }), logFolder: form.logFolder === true };
    }
  }
  return null;
}

// A failure as the user reads it. what: the page's own words for what failed (null when the native text is all there
// is); native: the native side's text. logDir: the log folder's path, named in the sentences that send the user there.
export function describeFailure(
  { what, native }: Failed,
  context?: FailureContext,
  logDir: string | null = null,
): Failure {
  const known = knownForm(native, context, what, logDir);
  const whole = wholeText({ what, native });
  if (known) return { sentence: known.sentence, details: whole, logFolder: known.logFolder };
  const step = what === null || native === "" ? undefined : NEXT_STEPS.get(what);
  if (step !== undefined) return { sentence: `${what}: ${step}.`, details: native, logFolder: false };
  if (what === null || native === "" || isSentence(native)) return { sentence: whole, details: null, logFolder: false };
  return { sentence: `${what}.`, details: native, logFolder: false };
}

// The sentence for a known native form; null for a text this table does not know.
export function failureSentence(native: string): string | null {
  return knownForm(native, undefined, null, null)?.sentence ?? null;
}

// A status line's failure message: a known form as its sentence; a message that is already a sentence as it is;
// any other with the status's own words (otherwise), the message behind "Details".
export function describeStatusFailure(
  message: string,
  context: FailureContext | undefined,
  otherwise: string,
  logDir: string | null = null,
): Failure {
  const known = knownForm(message, context, null, logDir);
  if (known) return { sentence: known.sentence, details: message, logFolder: known.logFolder };
  if (isSentence(message)) return { sentence: message, details: null, logFolder: false };
  return { sentence: otherwise, details: message, logFolder: false };
}
