// The failure-text table: each native form the page knows, as the native side writes it (with the words callers put
// before it), comes out as its sentence; anything else comes out as it went in.
import { describe, expect, it } from "vitest";
import {
  AGENT_DID_NOT_ANSWER,
  describeFailure,
  describeStatusFailure,
  failureSentence,
  failed,
  type FailureContext,
} from "./failureText";

const MISSING_CORE =
  "locate vantor-core: agent core folder not found at /opt/core (set VANTOR_CORE_DIR to the agent core's folder)";
const NO_PYTHON =
  'locate vantor-core: No Python interpreter found. Expected one of ["/opt/my \\"core\\"/.venv/bin/python", ' +
  '"/opt/my \\"core\\"/venv/bin/python"] or `python` on PATH.';
const AGENT_EXITED =
  "The agent exited (exit code 1). Its last error output: ModuleNotFoundError: No module named 'acp_adapter'";

const known: Array<{
  what?: string;
  native: string;
  context?: FailureContext;
  sentence: string;
  logDir?: string;
}> = [
  {
    native: MISSING_CORE,
    context: "agent",
    sentence:
      "The agent could not start because the agent core folder /opt/core does not exist: put the agent core there " +
      "and start the agent again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's folder.",
  },
  {
    what: "Could not start the gateway",
    native: "" + MISSING_CORE,
    context: "gateway",
    sentence:
      "The gateway could not start because the agent core folder /opt/core does not exist: put the agent core " +
      "there and start the gateway again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's folder.",
  },
  {
    // A step of the bridge's switch.
    what: "Did not start",
    native: "locate vantor-core: vantor-core directory not found at /home/ada/src/vantor-core",
    sentence:
      "Did not start because the agent core folder /home/ada/src/vantor-core does not exist: put the agent core " +
      "there and try again, or start Tovik again with VANTOR_CORE_DIR set to the agent core's folder.",
  },
  {
    native: NO_PYTHON,
    context: "agent",
    sentence:
      'The agent could not start because the agent core folder /opt/my "core" has no Python: create its Python ' +
      'environment with "python3 -m venv /opt/my "core"/.venv" (or install python3), then start the agent again.',
  },
  {
    native: "initialize: " + AGENT_EXITED,
    context: "agent",
    sentence:
      'The agent stopped because the Python module "acp_adapter" is missing from the agent core: install it into ' +
      "the agent core's Python environment, then start the agent again.",
  },
  {
    native: "Traceback (most recent call last): ImportError: no module named yaml",
    context: "gateway",
    sentence:
      'The gateway stopped because the Python module "yaml" is missing from the agent core: install it into the ' +
      "agent core's Python environment, then start the gateway again (gateway.log in the log folder has the whole " +
      "error).",
  },
  {
    // The gateway's own module missing, as its start's failure names the last line of its error output.
    native:
      "gateway process exited during startup (exit code: 1); last probe: connect failed: Failed to connect to " +
      "127.0.0.1 port 8642 after 0 ms: Couldn't connect to server. Its last error output: /opt/core/.venv/bin/python: " +
      "Error while finding module specification for 'vantor_cli.main' (ModuleNotFoundError: No module named " +
      "'vantor_cli')",
    context: "gateway",
    logDir: "/home/ada/.local/state/Tovik/logs",
    sentence:
      'The gateway stopped because the Python module "vantor_cli" is missing from the agent core: install it into ' +
      "the agent core's Python environment, then start the gateway again (gateway.log in the log folder " +
      "/home/ada/.local/state/Tovik/logs has the whole error).",
  },
  {
    native:
      "gateway process exited during startup (exit code: 1); last probe: connect failed: Failed to connect to " +
      "127.0.0.1 port 8642 after 0 ms: Couldn't connect to server. Its last error output: PermissionError: [Errno " +
      "13] Permission denied: '/home/ada/.tovik/config.yaml'",
    context: "gateway",
    logDir: "/logs",
    sentence:
      'The gateway stopped while starting (exit code 1), saying "PermissionError: [Errno 13] Permission denied: ' +
      "'/home/ada/.tovik/config.yaml'\": gateway.log in the log folder /logs says why; put that right, then start " +
      "the gateway again.",
  },
  {
    native: "gateway process exited during startup (signal: 9 (SIGKILL)); last probe: connect failed: refused",
    sentence:
      "The gateway stopped while starting (signal 9 (SIGKILL)): gateway.log in the log folder says why; put that " +
      "right, then start the gateway again.",
  },
  {
    native: "gateway did not become ready within 180s: connect failed: Failed to connect to 127.0.0.1 port 8642",
    sentence:
      "The gateway did not answer within 180 seconds of starting and was stopped: gateway.log in the log folder " +
      "says why; put that right, then start the gateway again.",
  },
  {
    what: "Failed",
    native: "locate sales-agent: sales-agent directory not found at /home/ada/sales-agent",
    sentence:
      "The sales agent could not start because its folder /home/ada/sales-agent does not exist: install the sales " +
      "agent there, or start Tovik again with VANTOR_TOVIK_SALES_AGENT_DIR set to its folder.",
  },
  {
    native:
      "locate sales-agent: sales-agent venv not found at /srv/sa/.venv/bin/python. Run " +
      "`scripts/ci-prepare-vantor-venv.sh`.",
    sentence:
      "The sales agent could not start because its folder /srv/sa has no Python environment (.venv): create it " +
      'with "python3 -m venv /srv/sa/.venv" and install the sales agent\'s packages into it, then start it again.',
  },
  {
    native:
      "locate sales-agent: sales-agent venv exists but uvicorn isn't installed. Run " +
      "`scripts/ci-prepare-vantor-venv.sh` to build the private venv at /srv/sa/.venv/bin/python.",
    sentence:
      'The sales agent could not start because the Python package "uvicorn" is missing from its environment in ' +
      '/srv/sa: install it with "/srv/sa/.venv/bin/pip install uvicorn", then start it again.',
  },
  // The sales agent's fixed port: the native texts say "click Restart", which is not offered while nothing runs.
  {
    native:
      "Port 39100 is already in use by nc (pid 4711). Sales Agent needs this fixed port so the WhatsApp plugin can " +
      "find it. Stop that process and click Restart.",
    sentence:
      "The sales agent could not start because its port 39100 is taken by another program, nc (process 4711): stop " +
      "that program, then start the sales agent again.",
  },
  {
    native:
      "Port 39100 is held by orphan python3 (pid 812) but auto-kill failed: Operation not permitted. Run `kill -9 " +
      "812` and click Restart.",
    sentence:
      "The sales agent could not start because an earlier sales agent, python3 (process 812), still holds its " +
      'port 39100 and could not be ended: end it with "kill -9 812", then start the sales agent again.',
  },
  {
    native: "Killed orphan python3 (pid 812) but port 39100 is still held. Click Restart to retry.",
    sentence:
      "The sales agent could not start because its port 39100 was still taken after an earlier sales agent, " +
      "python3 (process 812), was ended: start the sales agent again.",
  },
  {
    what: "Could not open the data folder",
    native:
      "open data dir: Launcher file:///home/ada/.tovik/sales%20agent failed with " +
      "No application is registered as handling this file",
    sentence:
      "No application opens folders on this desktop: install a file manager, or open /home/ada/.tovik/sales agent " +
      "in one.",
  },
  {
    what: "Could not open the data folder",
    native: "open data dir: no opener available",
    sentence: "No application opens folders on this desktop: install a file manager, then try again.",
  },
  {
    what: "Could not show a.png in its folder",
    native:
      "reveal in dir: Launcher file:///home/ada/img failed with No application " +
      "is registered as handling this file",
    sentence: "No application opens folders on this desktop: install a file manager, or open /home/ada/img in one.",
  },
  // The log folder, opened by the plain opener: worded as the data folder is.
  {
    what: "Could not open the log folder",
    native:
      "Launcher file:///home/ada/.local/state/tovik/logs failed with No application " +
      "is registered as handling this file",
    sentence:
      "No application opens folders on this desktop: install a file manager, or open /home/ada/.local/state/tovik/" +
      "logs in one.",
  },
  {
    what: "Could not open the log folder",
    native: "no opener is available",
    sentence: "No application opens folders on this desktop: install a file manager, then try again.",
  },
  {
    what: "Could not open the log folder",
    native:
      "Launcher file:///home/ada/logs failed with Failed to execute child process " +
      "“nautilus” (No such file or directory)",
    sentence:
      "Could not open the log folder because the file manager did not start: install a file manager or choose a " +
      "default one in your desktop's settings, or open /home/ada/logs in one yourself.",
  },
  {
    what: "Could not open the connectors page",
    native: "Launcher https://www.example.com/connectors failed with Operation not " + "supported",
    sentence:
      "Could not open the connectors page because no web browser could open the link: install a web browser or " +
      "choose a default one in your desktop's settings, or open https://www.example.com/connectors in a browser " +
      "yourself.",
  },
  {
    what: "Could not open https://example.com/r.pdf",
    native: "Launcher https://example.com/r.pdf failed with No application is " + "registered as handling this file",
    sentence:
      "Could not open https://example.com/r.pdf because no web browser could open the link: install a web browser " +
      "or choose a default one in your desktop's settings, or open https://example.com/r.pdf in a browser yourself.",
  },
  {
    native: "Launcher file:///tmp/a.xyz failed with No application is registered as handling this file",
    sentence:
      "No application on this desktop opens this kind of file: install one that does, or open /tmp/a.xyz in " +
      "another program.",
  },
  {
    what: "Could not open a.xyz",
    native: "Launcher file:///tmp/a.xyz failed with Failed to execute child process “foo”",
    sentence:
      "Could not open a.xyz because the program meant to open it did not start: choose another default program " +
      "for it in your desktop's settings, or open /tmp/a.xyz yourself.",
  },
  {
    what: "Sign-in failed",
    native: "no opener available",
    sentence:
      "Sign-in failed because no program on this desktop opens links and files: install a web browser and a file " +
      "manager, then try again.",
  },
  {
    native: "open microphone settings: no sound settings program is installed",
    sentence:
      "No sound settings program is installed on this desktop: check the microphone in your desktop's own settings.",
  },
  {
    what: "Sign-in failed",
    native: "Internal error: Google sign-in is not configured: no OAuth client id " + "(VANTOR_TOVIK_GOOGLE_CLIENT_ID)",
    sentence:
      "Google sign-in is not set up in this build: start Tovik again with VANTOR_TOVIK_GOOGLE_CLIENT_ID and " +
      "VANTOR_TOVIK_GOOGLE_CLIENT_SECRET set to a Google OAuth client's id and secret.",
  },
  {
    what: "Could not force the gateway to start",
    native: 'port 8642 is now held by a different process (pid 5 "x"); please retry',
    sentence:
      "Could not force the gateway to start because port 8642 is now held by another program, x (process 5): try " +
      "again.",
  },
  {
    what: "Could not install the skill",
    native: "skill install path is invalid: /etc",
    sentence:
      "Could not install the skill because the skill folder is not inside the agent's skills folder: name a folder " +
      "inside it.",
  },
  {
    what: "Could not save the Composio server",
    native: "mcp_url must be an https URL",
    sentence:
      "Could not save the Composio server because the address does not start with https://: type an https:// " +
      "address.",
  },
  {
    what: "Could not save the image server",
    native: "failed to parse config.yaml: mapping values are not allowed",
    sentence:
      "Could not save the image server because the agent's config.yaml cannot be read as YAML: it was left as it " +
      "is; put it right, then try again.",
  },
  // Programs that are not installed.
  {
    what: "Could not install the skill",
    native: "run install.ps1: PowerShell (pwsh) is not installed",
    sentence:
      "Could not install the skill because its installer is a PowerShell script and PowerShell (pwsh) is not " +
      "installed: install PowerShell for Linux (the powershell package, which gives the pwsh command), then try " +
      "again.",
  },
  {
    what: "Could not start demo",
    native: "spawn: failed to spawn /opt/demo/bin/demo: No such file or directory (os error 2)",
    sentence:
      "Could not start demo because the program /opt/demo/bin/demo is not there: install it or put it back, then " +
      "try again.",
  },
  // The network, as the downloads and the update check meet it.
  {
    what: "Could not install demo",
    native: "download agent zip: Could not resolve host: agents.example.com",
    sentence:
      "Could not install demo because agents.example.com could not be found on the network: check that this " +
      "computer is online (and its proxy settings), then try again.",
  },
  {
    what: "Could not check for updates",
    native: "fetch update manifest: Could not resolve host: updates.example.com",
    sentence:
      "Could not check for updates because updates.example.com could not be found on the network: check that " +
      "this computer is online (and its proxy settings), then try again.",
  },
  {
    what: "Could not download the update",
    native: "download: Couldn't resolve host name",
    sentence:
      "Could not download the update because the server could not be found on the network: check that this " +
      "computer is online (and its proxy settings), then try again.",
  },
  {
    what: "Could not check for updates",
    native:
      "fetch update manifest: Failed to connect to updates.example.com port 443 " +
      "after 3 ms: Couldn't connect to server",
    sentence:
      "Could not check for updates because updates.example.com could not be reached: check that this computer is " +
      "online (and its proxy settings), then try again.",
  },
  {
    what: "Could not install demo",
    native: "download agent zip: Operation timed out after 30000 milliseconds with 0 bytes",
    sentence:
      "Could not install demo because the server did not answer in time: check that this computer is online, " +
      "then try again.",
  },
  {
    what: "Could not check for updates",
    native: "fetch update manifest: SSL certificate problem: certificate has expired",
    sentence:
      "Could not check for updates because the server's identity could not be checked: check the computer's date " +
      "and any proxy between it and the internet, then try again.",
  },
  {
    what: "Could not install demo",
    native: "download agent zip: HTTP 404 Not Found",
    sentence:
      "Could not install demo because the server answered 404 Not Found: try again later, and update Tovik if it " +
      "goes on.",
  },
  {
    what: "Could not install demo",
    native: "download agent zip: HTTP 503 Service Unavailable",
    sentence:
      "Could not install demo because the server answered 503 Service Unavailable: the server has a problem; try again later.",
  },
  {
    what: "Could not check for updates",
    native: "the update information names no valid version",
    sentence:
      "Could not check for updates because the update information on the server names no valid version: try " +
      "again later.",
  },
  {
    what: "Could not download the update",
    native: "verify update signature: signature does not match the file",
    sentence:
      "Could not download the update because the downloaded file is not the one that was published (its " +
      "signature does not match): download the update again, and do not install the file by hand.",
  },
  {
    what: "Could not install fresh",
    native: "sha512 mismatch for /tmp/x.zip: expected ab, got cd",
    sentence:
      "Could not install fresh because the downloaded package is not the one the release names (its checksum does " +
      "not match): try again; if it goes on, the release itself is faulty.",
  },
  // Files and folders that are not there.
  {
    what: "Could not open a.png",
    native: "File not found: /home/ada/a.png",
    sentence:
      "Could not open a.png because /home/ada/a.png is no longer there: check that it was not moved or deleted, " +
      "then try again.",
  },
  {
    what: "Could not show a.png in its folder",
    native: "reveal in dir: path doesn't exist",
    sentence:
      "Could not show a.png in its folder because it is no longer there: check that it was not moved or deleted, " +
      "then try again.",
  },
  {
    what: "Could not read the image list",
    native: "read /home/ada/.tovik/images: No such file or directory (os error 2)",
    sentence:
      "Could not read the image list because /home/ada/.tovik/images is not there: check that it was not moved or " +
      "deleted, then try again.",
  },
  {
    what: "Could not attach /home/me/gone.pdf",
    native: "inspect file path: No such file or directory (os error 2)",
    sentence:
      "Could not attach /home/me/gone.pdf because a file or folder it needs is not there: check that it was not " +
      "moved or deleted, then try again.",
  },
];

describe("the failure-text table", () => {
  it.each(known)("$what: $native ($context) → its sentence", ({ what, native, context, sentence, logDir }) => {
    const failure = describeFailure(failed(what ?? null, native), context, logDir ?? null);
    expect(failure.sentence).toBe(sentence);
    // The whole failure stays behind "Details".
    expect(failure.details).toBe(what ? `${what}: ${native}` : native);
    if (what === undefined && context === undefined && logDir === undefined)
      expect(failureSentence(native)).toBe(sentence);
  });

  it("offers the log folder with the sentences that send the user there", () => {
    expect(describeFailure(failed(null, "gateway did not become ready within 1s: x")).logFolder).toBe(true);
    expect(describeFailure(failed("Could not install demo", "download agent zip: HTTP 404 Not Found")).logFolder).toBe(
      false,
    );
  });

  // A failure in the caller's words with a native text the table does not know: the caller's words are the
  // sentence, the native text is behind "Details".
  it.each([
    ["Could not find out who is signed in", "read auth.json: Permission denied (os error 13)"],
    ["Sign-in failed", "bind loopback callback: Address already in use"],
    ["Could not open a new session", "ACP client not running"],
    ["Agent statuses are not shown", "listen failed"],
    ["Did not start", "spawn gateway: Permission denied"],
    // The page's words are taken as they are given, whatever they say.
    ["Switching the bridge", "persist bridge config: disk full"],
  ])("%j with %j reads as those words, the native text behind Details", (what, native) => {
    const failure = describeFailure(failed(what, native));
    expect(failure).toEqual({ sentence: `${what}.`, details: native, logFolder: false });
  });

  // Texts that are already sentences, known forms that are only a detail inside another sentence, and texts without
  // the caller's words stay as they are.
  it.each([
    "The agent exited (exit code 2).",
    "spawn gateway: failed to spawn /opt/core/.venv/bin/python: Permission denied (os error 13)",
    "The bridge was switched and the sales agent restarted, but the agent's gateway did not start again " +
      "(locate vantor-core: agent core folder not found at /x).",
    "A file is larger than 10 MB: big.xlsx",
    "",
  ])("leaves %j as it is", (text) => {
    expect(failureSentence(text)).toBeNull();
    expect(describeFailure(failed(null, text), "gateway")).toEqual({ sentence: text, details: null, logFolder: false });
  });

  it("keeps the page's words with a native text that is a sentence of its own", () => {
    const failure = describeFailure(failed("Could not open a new session", "The agent exited (exit code 2)."));
    expect(failure.sentence).toBe("Could not open a new session: The agent exited (exit code 2).");
    expect(failure.details).toBeNull();
  });

  // A native text that happens to look like the page's words and a native text (a caller that gave none) is never
  // taken apart: it is worded as a native text alone.
  it("never takes the page's words out of a text", () => {
    const failure = describeFailure(failed(null, "Could not cancel: ACP client not running"));
    expect(failure).toEqual({ sentence: "Could not cancel: ACP client not running", details: null, logFolder: false });
  });
});

// The agent's failure of a prompt says what to do; the agent's own text, and a sentence of the native side's too,
// go behind Details. A known form still reads as its own sentence.
describe("a message the agent could not answer", () => {
  const SENTENCE = "The agent could not answer this message: send it again, or open a new session if it fails again.";
  it.each([
    ["session/prompt: ACP error -32603: Internal error: model quota exceeded", SENTENCE],
    ["The agent stopped reading its input.", SENTENCE],
    ["session/prompt: response channel dropped", SENTENCE],
  ])("%j", (native, sentence) => {
    const failure = describeFailure(failed(AGENT_DID_NOT_ANSWER, native), "agent");
    expect(failure.sentence).toBe(sentence);
    expect(failure.details).toBe(native);
  });

  it("keeps a known form's own sentence", () => {
    const failure = describeFailure(
      failed(AGENT_DID_NOT_ANSWER, "ModuleNotFoundError: No module named 'yaml'"),
      "agent",
    );
    expect(failure.sentence).toMatch(/^The agent stopped because the Python module "yaml" is missing/);
  });
});

// Opening a folder fails in the same words on every screen: the sales agent's data folder (its own command), the
// log folder that a failure offers (the plain opener), a file's folder (reveal).
describe("a folder that does not open", () => {
  it.each([
    ["Launcher file:///home/ada/d failed with No application is registered as handling this file", "No application"],
    ["Launcher file:///home/ada/d failed with Failed to execute child process “nemo”", "Could not open the "],
    ["no opener available", "No application"],
  ])("reads alike from the data folder and the log folder: %s", (native, starts) => {
    const dataFolder = describeFailure(failed("Could not open the data folder", `open data dir: ${native}`)).sentence;
    const logFolder = describeFailure(
      failed("Could not open the log folder", native.replace("no opener available", "no opener is available")),
    ).sentence;
    expect(dataFolder.startsWith(starts)).toBe(true);
    expect(logFolder).toBe(dataFolder.replace("the data folder", "the log folder"));
  });
});

describe("a status line's failure", () => {
  it.each([
    ["locate vantor-core: agent core folder not found at /c", "The gateway could not start because", true],
    ["The agent exited (exit code 1).", "The agent exited (exit code 1).", false],
    ["spawn gateway: Permission denied", "Failed to start.", true],
  ])("%j reads as %j", (message, starts, hasDetails) => {
    const failure = describeStatusFailure(message, "gateway", "Failed to start.");
    expect(failure.sentence.startsWith(starts)).toBe(true);
    expect(failure.details !== null).toBe(hasDetails);
  });
});
