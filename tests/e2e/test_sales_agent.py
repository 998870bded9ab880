"""The Sales agent section in the real program, pointed at the fake sales agent (VANTOR_TOVIK_SALES_AGENT_DIR):
Start brings it to running on its fixed port, Restart ends that child and brings up a new one. Input goes through
the X server as a user's would (xdotool)."""
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
BUILT = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "test-fixtures", "fake_sales_agent")


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class SalesAgentThroughThePage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovik-e2e-sales-")
        self.code = os.path.join(self.tmp, "sales-agent")
        os.makedirs(self.code)
        source = os.path.join(BUILT, "no-venv")
        for name in ("backend", "frontend"):
            shutil.copytree(os.path.join(source, name), os.path.join(self.code, name))
        shutil.copy(os.path.join(source, "manifest.json"), self.code)
        os.symlink(os.path.join(BUILT, "venvs", "uvicorn"), os.path.join(self.code, ".venv"))
        self.app = tovik_e2e.App(BINARY, extra_env={"VANTOR_TOVIK_SALES_AGENT_DIR": self.code})

    def tearDown(self):
        self.app.stop()
        for pid in self.launches():
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def launches(self):
        try:
            with open(os.path.join(self.code, "fake-agent-launches.log")) as f:
                return [json.loads(line)["pid"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_start_then_restart(self):
        app = self.app
        app.wait_for_line("app_platform: linux (/index.html)")
        app.wait_for_line("E2E sales-agent idle")
        main = tovik_e2e.x_window_ids_of(app.proc.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard

        tovik_e2e.keys("alt+s")
        app.wait_for_line("E2E sales-agent starting")
        app.wait_for_line("E2E sales-agent running")
        self.assertEqual(len(self.launches()), 1)
        first = self.launches()[0]
        tovik_e2e.screenshot(tovik_e2e.artifact_path("sales-agent-running.png"), main)

        tovik_e2e.keys("alt+r")
        app.wait_for_line("E2E sales-agent stopped")
        app.wait_for_line("E2E sales-agent starting")
        app.wait_for_line("E2E sales-agent running")
        self.assertEqual(len(self.launches()), 2)
        tovik_e2e.wait_until(lambda: gone(first), "the first child ended")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main()
