"""Failures as a new user meets them in the real program, signed in from the last run: with no agent core anywhere,
offline (a backend and an update server that refuse connections) with an agent core whose gateway module is
missing, and with an agent that asks permission to run a tool. Each screen is kept as a screenshot of what it shows
(failures-<screen>-<case>.png in the test artifacts); the gateway's failure and the permission request are checked
in what the program did and logged."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")

# Each screen and its access key. The chat is shown first, without a key.
SCREENS = (("chat", None), ("images", "alt+i"), ("agents", "alt+g"), ("sales-agent", "alt+l"), ("settings", "alt+t"))


class FailuresSeen(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovik-e2e-failures-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.sandbox = os.path.join(self.tmp, "sandbox")
        os.makedirs(self.sandbox)
        self.env = tovik_e2e.sandbox_env(self.sandbox)
        tovik_e2e.restore_session(self.env["XDG_CONFIG_HOME"])
        # A project root of its own, and no sales agent where it is looked for.
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        self.env.update({"VANTOR_TOVIK_PROJECT_ROOT": self.project, "VANTOR_TOVIK_ENV": "production",
                         "TOVIK_HOME": os.path.join(self.tmp, "tovik-home"),
                         "VANTOR_TOVIK_SALES_AGENT_DIR": os.path.join(self.tmp, "no-sales-agent")})
        self.env.pop("VANTOR_CORE_DIR", None)

    def start(self, **env):
        self.env.update(env)
        self.app = tovik_e2e.App(BINARY, env=self.env)
        self.addCleanup(self.app.stop)
        return self.app

    def seen(self, *needles):
        """Waits for a line with each needle, in any order, unless it went by already."""
        for needle in needles:
            if not any(needle in line for line in self.app.output):
                self.app.wait_for_line(needle)

    def log_lines(self, needle):
        self.app.drain()
        return [line for line in self.app.output if needle in line]

    def agent_core(self, scenario):
        """A core folder with its Python and the stand-in chat adapter, but without the gateway's package."""
        core = os.path.join(self.tmp, "core")
        os.makedirs(os.path.join(core, ".venv", "bin"))
        os.symlink(PYTHON, os.path.join(core, ".venv", "bin", "python"))
        tovik_e2e.fake_acp_core(core, scenario)
        return core

    def screens(self, case):
        """Shows each screen in turn and keeps it, once painted and still, as failures-<screen>-<case>.png."""
        app = self.app
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        for screen, key in SCREENS:
            if key:
                tovik_e2e.keys(key)
                app.wait_for_line(f"E2E screen {screen}")
            tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, f"the {screen} screen painted")
            tovik_e2e.screenshot(tovik_e2e.artifact_path(f"failures-{screen}-{case}.png"), main)

    def no_sanitizer_report(self):
        self.app.drain()
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in self.app.output))

    def line_with(self, needle, *more):
        """The line holding needle and every one of more, from what went by already or what comes."""
        self.app.drain()
        found = [line for line in self.app.output if needle in line and all(m in line for m in more)]
        return found[-1] if found else self.app.wait_for_line(needle, *more)

    def test_no_agent_core(self):
        # The restored session starts the agent, the gateway and the sales agent: none of them is there.
        app = self.start(VANTOR_TOVIK_API_BASE_URL=tovik_e2e.refused_address(self),
                         VANTOR_TOVIK_UPDATE_URL=tovik_e2e.refused_address(self) + "/latest.json")
        app.wait_for_line("restored auth session")
        self.seen("E2E agent error", "E2E gateway error")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        self.screens("no-core")
        # Each failure the page words names the folder where the agent core was looked for.
        missing = f"agent core folder not found at {os.path.join(self.project, 'vantor-agent')}"
        for status in ("agent-status", "gateway-status"):
            self.line_with(f"E2E failure {status} ", os.path.join(self.project, "vantor-agent"))
        for start in ("ACP autostart failed", "gateway autostart failed"):
            self.assertTrue(any(missing in line for line in self.log_lines(start)), start)
        self.no_sanitizer_report()

    def test_offline_with_the_gateway_module_missing(self):
        core = self.agent_core({"then": "chat"})
        app = self.start(VANTOR_CORE_DIR=core, VANTOR_TOVIK_API_BASE_URL=tovik_e2e.refused_address(self),
                         VANTOR_TOVIK_UPDATE_URL=tovik_e2e.refused_address(self) + "/latest.json")
        app.wait_for_line("restored auth session")
        self.seen("E2E agent ready", "E2E gateway error")
        # What the gateway wrote on its way out is in gateway.log in the log folder, and the status the page shows
        # carries that last line (the page words it as a sentence naming the module and the folder).
        with open(os.path.join(self.env["VANTOR_TOVIK_LOG_DIR"], "gateway.log"), errors="replace") as f:
            self.assertIn("No module named 'vantor_cli'", f.read())
        failed = self.log_lines("gateway process exited during startup")
        self.assertTrue(failed and "Its last error output:" in failed[-1], failed)
        self.assertIn("No module named 'vantor_cli'", failed[-1])
        # The gateway's status line: a sentence that names the module and the log folder.
        self.line_with("E2E failure gateway-status ", "vantor_cli", self.env["VANTOR_TOVIK_LOG_DIR"])
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)
        self.screens("offline")
        self.no_sanitizer_report()

    def test_agent_asks_permission(self):
        core = self.agent_core({"then": "chat"})
        app = self.start(VANTOR_CORE_DIR=core, VANTOR_TOVIK_API_BASE_URL=tovik_e2e.refused_address(self),
                         VANTOR_TOVIK_UPDATE_URL=tovik_e2e.refused_address(self) + "/latest.json")
        self.seen("E2E agent ready")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session chat-")
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("please ask permission to delete everything")
        tovik_e2e.keys("Return")
        # The agent goes on once it has its answer: not granted, and the tool call it announced failed.
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("Permission cancelled.")), answer)
        app.wait_for_line("E2E turn-end end_turn")
        # The protocol's answer: the permission not granted ("cancelled"), once.
        read = tovik_e2e.adapter_input(core)
        answers = [m for m in read if m.get("id") == "permission-1" and "method" not in m]
        self.assertEqual([m.get("result") for m in answers], [{"outcome": {"outcome": "cancelled"}}], answers)
        self.line_with("E2E permission Delete everything delete")  # the chat's line for the request
        asked = self.log_lines("ACP permission request answered as not granted")
        self.assertEqual(len(asked), 1, asked)
        self.assertIn("Delete everything", asked[0])
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the permission line painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("failures-chat-permission.png"), main)
        self.no_sanitizer_report()


if __name__ == "__main__":
    unittest.main(verbosity=2)
