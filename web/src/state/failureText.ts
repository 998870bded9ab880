// The native side's failures as the user reads them: one sentence that says what happened and what to do about it.
// The native texts stay as they come (the log and the "Details" of a failure show them); this table only words the
// forms it knows, and any other text is shown as it came.

// Who failed, where a form alone does not say: the core folder and the Python modules are the agent's and the
// gateway's alike.
export type FailureContext = "agent" | "gateway";

type Words = (m: RegExpExecArray, context: FailureContext | undefined) => string;

interface Form {
  // Matched from the start of the text or after a ": ", where a caller's own words ("Could not start the gateway: ")
  // or the native side's ("Internal error: ") come before the form; a form in parentheses or after other words is a
  // detail of some other sentence, which stays as it is.
  form: RegExp;
  words: Words;
}

const CORE_SETTING = "VANTOR_CORE_DIR";
const SALES_AGENT_SETTING = "VANTOR_TOVIK_SALES_AGENT_DIR";
const GOOGLE_CLIENT_SETTING = "VANTOR_TOVIK_GOOGLE_CLIENT_ID";
const PREPARE_VENV = "scripts/ci-prepare-vantor-venv.sh";

// "The agent could not start" / "The gateway could not start" / what stands without a subject.
function couldNotStart(context: FailureContext | undefined, what: string): string {
  return context ? `The ${context} could not start because ${what}` : what.charAt(0).toUpperCase() + what.slice(1);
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

// The folder a "file://" address names, or the address itself when it is another kind.
function pathOfUri(uri: string): string {
  if (!uri.startsWith("file://")) return uri;
  try {
    return decodeURIComponent(uri.slice("file://".length));
  } catch {
    return uri;
  }
}

const PYTHON_IN_VENV = /\/\.?venv\/bin\/python$/;

const FORMS: Form[] = [
  // The agent core's folder, for the agent and the gateway ("locate vantor-core: ...").
  {
    form: /locate vantor-core: (?:agent core folder|vantor-core directory) not found at (.+?)(?: \(set VANTOR_CORE_DIR to the agent core's folder\))?$/s,
    words: (m, c) =>
      couldNotStart(c, `the agent core folder ${m[1]} does not exist`) +
      `: put the agent core there or set the environment setting ${CORE_SETTING} to its folder, then ${again(c)}.`,
  },
  {
    form: /locate vantor-core: No Python interpreter found\. Expected one of \[("(?:[^"\\]|\\.)*")/s,
    words: (m, c) => {
      const folder = unquote(m[1]).replace(PYTHON_IN_VENV, "");
      return (
        couldNotStart(c, `the agent core folder ${folder} has no Python`) +
        `: create its .venv (or put python on PATH), then ${again(c)}.`
      );
    },
  },
  // A Python module the child could not import, as the last line of its error output words it
  // ("ModuleNotFoundError: No module named 'x'").
  {
    form: /No module named '?([\w.]+)'?/i,
    words: (m, c) =>
      `${c ? `The ${c} stopped because the` : "The"} Python module "${m[1]}" is missing from the agent core: ` +
      `install it into the agent core's Python environment, then ${again(c)}.`,
  },
  // The gateway's child ended or stayed silent while it was starting; why is in its own error output.
  {
    form: /gateway process exited during startup \((.+?)\); last probe: /s,
    words: (m) =>
      `The gateway stopped while starting (${exitWords(m[1])}): gateway.log in the log folder says why, for ` +
      `example a missing Python module; put that right, then start the gateway again.`,
  },
  {
    form: /gateway did not become ready within (\d+)s: /,
    words: (m) =>
      `The gateway did not answer within ${m[1]} seconds of starting and was stopped: gateway.log in the log ` +
      `folder says why; put that right, then start the gateway again.`,
  },
  // The sales agent's folder and its Python ("locate sales-agent: ...").
  {
    form: /locate sales-agent: sales-agent directory not found at (.+)$/s,
    words: (m) =>
      `The sales agent could not start because its folder ${m[1]} does not exist: install the sales agent there ` +
      `or set the environment setting ${SALES_AGENT_SETTING} to its folder, then start it again.`,
  },
  {
    form: /locate sales-agent: sales-agent venv not found at (.+?)\. Run /s,
    words: (m) => {
      const folder = m[1].replace(PYTHON_IN_VENV, "");
      return (
        `The sales agent could not start because its folder ${folder} has no Python environment (.venv): ` +
        `run ${PREPARE_VENV} ${folder}, then start it again.`
      );
    },
  },
  {
    form: /locate sales-agent: sales-agent venv exists but uvicorn isn't installed\..* at (.+?)\.$/s,
    words: (m) => {
      const folder = m[1].replace(PYTHON_IN_VENV, "");
      return (
        `The sales agent could not start because the Python module "uvicorn" is missing from its environment in ` +
        `${folder}: run ${PREPARE_VENV} ${folder}, then start it again.`
      );
    },
  },
  // The desktop's opener.
  {
    form: /(?:open data dir|reveal in dir): Launcher (\S+) failed with No application is registered as handling this file/,
    words: (m) =>
      `No application opens folders on this desktop: install a file manager, or open ${pathOfUri(m[1])} in one.`,
  },
  {
    form: /open data dir: no opener available|reveal in dir: no opener is available/,
    words: () => "No application opens folders on this desktop: install a file manager, then try again.",
  },
  {
    form: /Launcher (https?:\S+) failed with No application is registered as handling this file/,
    words: () => "No application opens web links on this desktop: install a web browser, then try again.",
  },
  {
    form: /Launcher (\S+) failed with No application is registered as handling this file/,
    words: (m) =>
      `No application opens this kind of file on this desktop: install one that does, or open ${pathOfUri(m[1])} ` +
      `in another program.`,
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
      `Google sign-in is not set up in this build: start the application with the environment setting ` +
      `${GOOGLE_CLIENT_SETTING} set to a Google OAuth client id.`,
  },
];

// The sentence for a known native form; null for a text this table does not know.
export function failureSentence(text: string, context?: FailureContext): string | null {
  for (const { form, words } of FORMS) {
    const m = form.exec(text);
    if (m && (m.index === 0 || text.startsWith(": ", m.index - 2))) return words(m, context);
  }
  return null;
}

// What a failure line shows: the sentence for a known form, any other text as it came.
export function failureText(text: string, context?: FailureContext): string {
  return failureSentence(text, context) ?? text;
}
