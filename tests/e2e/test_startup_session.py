"""Start-up with the session of the last run: the real program, a stored session and stand-in children (the chat
adapter and the gateway in a stand-in agent core, the fake sales agent), with no action on the page. All three come
up by themselves and the page shows them ready; the time from the process start to the last of them is printed."""
import json
import os
import queue
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")
BUILT = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "test-fixtures", "fake_sales_agent")

SESSION = {
    "currentUser": {
        "token": "tok-e2e",
        "tokenEncrypted": False,
        "userId": 7,
        "email": "ada@example.com",
        "name": "Ada",
        "avatar": "",
        "isNew": False,
        "gatewayModelList": [
            {"providerId": "lumeral", "modelId": "lm-large", "apiKey": "lk-e2e", "baseUrl": "https://gw.invalid/v1",
             "api": None}
        ],
    }
}


class RestoredSessionStartsTheAgentSide(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovik-e2e-startup-")
        # The agent core: its interpreter, the stand-in gateway and the stand-in chat adapter.
        self.core = os.path.join(self.tmp, "core")
        os.makedirs(os.path.join(self.core, ".venv", "bin"))
        os.symlink(shutil.which("python3"), os.path.join(self.core, ".venv", "bin", "python"))
        shutil.copytree(os.path.join(FIXTURES, "fake_gateway", "vantor_cli"), os.path.join(self.core, "vantor_cli"))
        tovik_e2e.fake_acp_core(self.core, {})
        # The sales agent.
        self.code = os.path.join(self.tmp, "sales-agent")
        os.makedirs(self.code)
        source = os.path.join(BUILT, "no-venv")
        for name in ("backend", "frontend"):
            shutil.copytree(os.path.join(source, name), os.path.join(self.code, name))
        shutil.copy(os.path.join(source, "manifest.json"), self.code)
        os.symlink(os.path.join(BUILT, "venvs", "uvicorn"), os.path.join(self.code, ".venv"))

        root = os.path.join(self.tmp, "sandbox")
        os.makedirs(root)
        env = tovik_e2e.sandbox_env(root)
        # The session file of the last run, in the data folder of whichever environment the build runs in.
        for suffix in ("", ".uat", ".dev"):
            folder = os.path.join(env["XDG_CONFIG_HOME"], "com.norquil.vantor-tovik" + suffix)
            os.makedirs(folder, mode=0o700)
            path = os.path.join(folder, "auth.json")
            with open(path, "w") as f:
                json.dump(SESSION, f)
            os.chmod(path, 0o600)
        env.update({"VANTOR_CORE_DIR": self.core, "VANTOR_TOVIK_SALES_AGENT_DIR": self.code})
        self.started = time.monotonic()
        self.app = tovik_e2e.App(BINARY, env=env)

    def tearDown(self):
        self.app.stop()
        for pid in self.launches():
            if not tovik_e2e.gone(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def launches(self):
        try:
            with open(os.path.join(self.code, "fake-agent-launches.log")) as f:
                return [json.loads(line)["pid"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_all_three_come_up_without_the_page(self):
        app = self.app
        app.wait_for_line("restored auth session")
        # The three come up in any order: every line is read once, and each milestone notes its time.
        wanted = ("E2E agent ready", "E2E gateway running", "E2E sales-agent running")
        ready = {}
        deadline = time.monotonic() + 120
        while len(ready) < len(wanted):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"not ready: {set(wanted) - set(ready)}; output:\n" + "\n".join(app.output))
            try:
                line = app.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.fail("the program ended; output:\n" + "\n".join(app.output))
            app.output.append(line)
            for milestone in wanted:
                if milestone in line and milestone not in ready:
                    ready[milestone] = time.monotonic() - self.started
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.screenshot(tovik_e2e.artifact_path("startup-session-ready.png"), main)
        print(f"process start to all three ready: {max(ready.values()):.2f} s "
              + ", ".join(f"{k[4:]} {v:.2f} s" for k, v in ready.items()), file=sys.stderr)
        self.assertEqual(len(self.launches()), 1)
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main()
