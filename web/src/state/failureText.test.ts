// The failure-text table: each native form the page knows, as the native side writes it (with the words callers put
// before it), comes out as its sentence; anything else comes out as it went in.
import { describe, expect, it } from "vitest";
import { failureSentence, failureText, type FailureContext } from "./failureText";

const MISSING_CORE =
  "locate vantor-core: agent core folder not found at /opt/core (set VANTOR_CORE_DIR to the agent core's folder)";
const NO_PYTHON =
  'locate vantor-core: No Python interpreter found. Expected one of ["/opt/my \\"core\\"/.venv/bin/python", ' +
  '"/opt/my \\"core\\"/venv/bin/python"] or `python` on PATH.';
const AGENT_EXITED =
  "The agent exited (exit code 1). Its last error output: ModuleNotFoundError: No module named 'acp_adapter'";

const known: Array<{ native: string; context?: FailureContext; sentence: string }> = [
  {
    native: MISSING_CORE,
    context: "agent",
    sentence:
      "The agent could not start because the agent core folder /opt/core does not exist: put the agent core there " +
      "or set the environment setting VANTOR_CORE_DIR to its folder, then start the agent again.",
  },
  {
    native: "Could not start the gateway: " + MISSING_CORE,
    context: "gateway",
    sentence:
      "The gateway could not start because the agent core folder /opt/core does not exist: put the agent core " +
      "there or set the environment setting VANTOR_CORE_DIR to its folder, then start the gateway again.",
  },
  {
    native: "locate vantor-core: vantor-core directory not found at /home/ada/src/vantor-core",
    sentence:
      "The agent core folder /home/ada/src/vantor-core does not exist: put the agent core there or set the " +
      "environment setting VANTOR_CORE_DIR to its folder, then try again.",
  },
  {
    native: NO_PYTHON,
    context: "agent",
    sentence:
      'The agent could not start because the agent core folder /opt/my "core" has no Python: create its .venv ' +
      "(or put python on PATH), then start the agent again.",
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
      "agent core's Python environment, then start the gateway again.",
  },
  {
    native:
      "gateway process exited during startup (exit code: 1); last probe: connect failed: Failed to connect to " +
      "127.0.0.1 port 8642 after 0 ms: Couldn't connect to server",
    context: "gateway",
    sentence:
      "The gateway stopped while starting (exit code 1): gateway.log in the log folder says why, for example a " +
      "missing Python module; put that right, then start the gateway again.",
  },
  {
    native: "gateway process exited during startup (signal: 9 (SIGKILL)); last probe: connect failed: refused",
    sentence:
      "The gateway stopped while starting (signal 9 (SIGKILL)): gateway.log in the log folder says why, for " +
      "example a missing Python module; put that right, then start the gateway again.",
  },
  {
    native: "gateway did not become ready within 180s: connect failed: Failed to connect to 127.0.0.1 port 8642",
    sentence:
      "The gateway did not answer within 180 seconds of starting and was stopped: gateway.log in the log folder " +
      "says why; put that right, then start the gateway again.",
  },
  {
    native: "locate sales-agent: sales-agent directory not found at /home/ada/sales-agent",
    sentence:
      "The sales agent could not start because its folder /home/ada/sales-agent does not exist: install the sales " +
      "agent there or set the environment setting VANTOR_TOVIK_SALES_AGENT_DIR to its folder, then start it again.",
  },
  {
    native:
      "locate sales-agent: sales-agent venv not found at /srv/sa/.venv/bin/python. Run " +
      "`scripts/ci-prepare-vantor-venv.sh`.",
    sentence:
      "The sales agent could not start because its folder /srv/sa has no Python environment (.venv): run " +
      "scripts/ci-prepare-vantor-venv.sh /srv/sa, then start it again.",
  },
  {
    native:
      "locate sales-agent: sales-agent venv exists but uvicorn isn't installed. Run " +
      "`scripts/ci-prepare-vantor-venv.sh` to build the private venv at /srv/sa/.venv/bin/python.",
    sentence:
      'The sales agent could not start because the Python module "uvicorn" is missing from its environment in ' +
      "/srv/sa: run scripts/ci-prepare-vantor-venv.sh /srv/sa, then start it again.",
  },
  {
    native:
      "Could not open the data folder: open data dir: Launcher file:///home/ada/.tovik/sales%20agent failed with " +
      "No application is registered as handling this file",
    sentence:
      "No application opens folders on this desktop: install a file manager, or open /home/ada/.tovik/sales agent " +
      "in one.",
  },
  {
    native: "Could not open the data folder: open data dir: no opener available",
    sentence: "No application opens folders on this desktop: install a file manager, then try again.",
  },
  {
    native:
      "Could not open https://example.com/r.pdf: Launcher https://example.com/r.pdf failed with No application is " +
      "registered as handling this file",
    sentence: "No application opens web links on this desktop: install a web browser, then try again.",
  },
  {
    native: "Launcher file:///tmp/a.xyz failed with No application is registered as handling this file",
    sentence:
      "No application opens this kind of file on this desktop: install one that does, or open /tmp/a.xyz in " +
      "another program.",
  },
  {
    native: "open microphone settings: no sound settings program is installed",
    sentence:
      "No sound settings program is installed on this desktop: check the microphone in your desktop's own settings.",
  },
  {
    native:
      "Sign-in failed: Internal error: Google sign-in is not configured: no OAuth client id " +
      "(VANTOR_TOVIK_GOOGLE_CLIENT_ID)",
    sentence:
      "Google sign-in is not set up in this build: start the application with the environment setting " +
      "VANTOR_TOVIK_GOOGLE_CLIENT_ID set to a Google OAuth client id.",
  },
];

describe("the failure-text table", () => {
  it.each(known)("$native ($context) → its sentence", ({ native, context, sentence }) => {
    expect(failureSentence(native, context)).toBe(sentence);
    expect(failureText(native, context)).toBe(sentence);
  });

  // Unknown texts, and known forms that are only a detail inside another sentence, stay as they are.
  it.each([
    "Could not open a new session: ACP client not running",
    "The agent exited (exit code 2).",
    "spawn gateway: failed to spawn /opt/core/.venv/bin/python: Permission denied (os error 13)",
    "The bridge was switched and the sales agent restarted, but the agent's gateway did not start again " +
      "(locate vantor-core: agent core folder not found at /x).",
    "Launcher xdg-open failed with exit code: 4",
    "",
  ])("leaves %j as it is", (text) => {
    expect(failureSentence(text, "gateway")).toBeNull();
    expect(failureText(text, "gateway")).toBe(text);
  });
});
