"""The Sales agent section in the real program, pointed at the fake sales agent (VANTOR_TOVIK_SALES_AGENT_DIR) and
at an agent core holding the stand-in gateway (VANTOR_CORE_DIR): Start brings it to running on its fixed port,
Restart ends that child and brings up a new one, and the WhatsApp CRM bridge's switch saves the bridge's files and
restarts the gateway (on its default port) and the sales agent, which is given the bridge's settings. Input goes
through the X server as a user's would (xdotool)."""
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
BUILT = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "test-fixtures", "fake_sales_agent")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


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
        # The agent core: the stand-in gateway, run by a Python of its own ".venv".
        self.core = os.path.join(self.tmp, "core")
        os.makedirs(os.path.join(self.core, ".venv", "bin"))
        os.symlink(PYTHON, os.path.join(self.core, ".venv", "bin", "python"))
        shutil.copytree(os.path.join(FIXTURES, "fake_gateway", "vantor_cli"), os.path.join(self.core, "vantor_cli"))
        self.home = os.path.join(self.tmp, "tovik-home")
        self.app = tovik_e2e.App(BINARY, extra_env={"VANTOR_TOVIK_SALES_AGENT_DIR": self.code,
                                                    "VANTOR_CORE_DIR": self.core, "TOVIK_HOME": self.home})

    def tearDown(self):
        self.app.stop()
        for pid in self.launches() + self.gateway_launches():
            if not tovik_e2e.gone(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def launches(self):
        try:
            with open(os.path.join(self.code, "fake-agent-launches.log")) as f:
                return [json.loads(line)["pid"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def sales_agent_lines(self):
        """What the program said about the sales agent, for a failure's message."""
        return "\n".join(line for line in self.app.output if "sales-agent" in line or "sales agent" in line)

    def last_launch_env(self):
        """The environment of the fake sales agent's last start (recorded before its start is counted)."""
        with open(os.path.join(self.code, "fake-agent-record.json")) as f:
            return json.load(f)["env"]

    def gateway_launches(self):
        try:
            with open(os.path.join(self.core, "launches.log")) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_start_then_restart(self):
        app = self.app
        app.wait_for_line("app_platform: linux (/index.html)")
        app.wait_for_line("E2E sales-agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard

        tovik_e2e.keys("alt+l")
        app.wait_for_line("E2E screen sales-agent")
        tovik_e2e.keys("alt+s")
        app.wait_for_line("E2E sales-agent starting")
        app.wait_for_line("E2E sales-agent running")
        self.assertEqual(len(self.launches()), 1, self.sales_agent_lines())
        first = self.launches()[0]
        tovik_e2e.screenshot(tovik_e2e.artifact_path("sales-agent-running.png"), main)

        tovik_e2e.keys("alt+r")
        # The restart ends the first child and starts a second; the page may show "stopped" too briefly to say so.
        tovik_e2e.wait_until(lambda: len(self.launches()) == 2, "the second launch")
        app.wait_for_line("E2E sales-agent running")
        self.assertEqual(len(self.launches()), 2, self.sales_agent_lines())
        tovik_e2e.wait_until(lambda: tovik_e2e.gone(first), "the first child ended")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))

    def test_switch_the_bridge_on(self):
        app = self.app
        app.wait_for_line("app_platform: linux (/index.html)")
        app.wait_for_line("E2E sales-agent-bridge off")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard

        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.keys("alt+w")
        app.wait_for_line("E2E sales-agent-bridge on")
        with open(os.path.join(self.home, "agents", "whatsapp-agent", "bridge-config.json")) as f:
            bridge = json.load(f)
        self.assertTrue(bridge["enabled"])
        self.assertEqual(len(bridge["shared_secret"]), 36)
        with open(os.path.join(self.home, "config.yaml")) as f:
            config = yaml.safe_load(f)
        self.assertEqual(config["plugins"]["enabled"], ["platforms/salesagent-whatsapp"])
        self.assertEqual(config["platforms"]["salesagent_whatsapp"]["extra"]["shared_secret"], bridge["shared_secret"])
        tovik_e2e.wait_until(lambda: len(self.gateway_launches()) == 1, "the gateway restarted")
        tovik_e2e.wait_until(lambda: len(self.launches()) == 1, "the sales agent restarted")
        env = self.last_launch_env()
        self.assertEqual(env.get("PELLRIN_BRIDGE_SECRET"), bridge["shared_secret"])
        self.assertEqual(env.get("PELLRIN_GATEWAY_URL"), "http://127.0.0.1:18790")
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the switched bridge painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("sales-agent-bridge-on.png"), main)
        self.assertFalse(any("sales-agent-bridge-error" in line for line in app.output))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main()
