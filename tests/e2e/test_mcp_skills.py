"""The MCP servers section in the real program: Alt+M takes the keyboard to the Composio address, the address and
key are typed and saved into the agent's config.yaml (read back with PyYAML, as the agent reads it), then the
norquil skill is installed (from its connector card) from a fixture folder through the stand-in pwsh (tests/fixtures/fake_pwsh). Input goes
through the X server as a user's would (xdotool); the keyboard moves with Tab, and each step waits for the page
to say which element holds it."""
import os
import shutil
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")

INSTALL_SCRIPT = 'echo "$TOVIK_HOME" > installed-by-e2e.txt\n'


class McpServersAndSkills(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tovik-e2e-home-")
        self.skill = os.path.join(self.home, "skills", "norquil")
        os.makedirs(self.skill)
        with open(os.path.join(self.skill, "install.ps1"), "w") as f:
            f.write(INSTALL_SCRIPT)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("# the user's own\nmodel:\n  default: lumeral/lm-large\nmcp_servers:\n  github:\n"
                    "    url: https://mcp.github.example/\n")
        path = os.path.join(FIXTURES, "fake_pwsh") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        self.app = tovik_e2e.App(BINARY, extra_env={"TOVIK_HOME": self.home, "PATH": path})

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def tab_to(self, element):
        tovik_e2e.keys("Tab")
        self.app.wait_for_focus(element)

    def test_save_composio_and_install_a_skill(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard

        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.keys("alt+m")
        app.wait_for_focus("composio-url")
        tovik_e2e.type_text("https://mcp.composio.example/v3/mcp")
        self.tab_to("composio-key")
        tovik_e2e.type_text("ck-e2e-1")
        self.tab_to("composio-save")
        tovik_e2e.keys("Return")
        app.wait_for_line("E2E composio-saved https://mcp.composio.example/v3/mcp")

        with open(os.path.join(self.home, "config.yaml"), encoding="utf-8") as f:
            config = yaml.safe_load(f)
        self.assertEqual(list(config), ["model", "mcp_servers", "agent"])
        self.assertEqual(list(config["mcp_servers"]), ["github", "composio"])
        self.assertEqual(config["mcp_servers"]["composio"], {
            "url": "https://mcp.composio.example/v3/mcp", "headers": {"x-api-key": "ck-e2e-1"},
            "connect_timeout": 60, "timeout": 180})
        self.assertEqual(len(config["agent"]["environment_hint"].encode("utf-8")), 1600)

        # The skill actions sit in each connector's card, just before this section: back from the Composio address
        # past the norquil card's "Clear skill settings" and "Skill settings" to its "Install skill".
        tovik_e2e.keys("alt+m")
        app.wait_for_focus("composio-url")
        for _ in range(3):
            tovik_e2e.keys("shift+Tab")
        app.wait_for_focus("skill-norquil-install")
        tovik_e2e.keys("Return")
        app.wait_for_line("E2E skill-installed norquil " + self.skill)
        with open(os.path.join(self.skill, "installed-by-e2e.txt")) as f:
            self.assertEqual(f.read(), self.home + "\n")


if __name__ == "__main__":
    unittest.main()
