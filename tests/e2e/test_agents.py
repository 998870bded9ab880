"""Installing an agent through the Agents view of the real program: the user opens the view, types a release
manifest, watches the progress and the agent come up, then stops and starts it. The package comes from the
stand-in backend on a loopback port; the agent is the stand-in agent backend (a stub "uvicorn" package) run by
the machine's Python through the package's interpreter link. Input goes through the X server (xdotool)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AgentsThroughThePage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tovik-e2e-agents-")
        # The agent core: only the Python runtime the package's interpreter is linked to.
        core = os.path.join(self.work, "core")
        os.makedirs(os.path.join(core, ".python", "bin"))
        os.symlink(sys.executable, os.path.join(core, ".python", "bin", "python"))
        self.port = free_port()
        manifest = {"manifestVersion": 1, "agentId": "demo", "version": "1.0.0", "requires": {"app": ">=0.1.0"},
                    "launch": {"module": "demo_agent:app", "port": self.port, "fixedPort": True}}
        package = os.path.join(self.work, "demo.zip")
        made = subprocess.run([sys.executable, os.path.join(FIXTURES, "make_packages.py"), "--package", package,
                               json.dumps(manifest), "300000"], check=True, capture_output=True, text=True)
        self.sha512 = json.loads(made.stdout)["sha512"]

        self.backend = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "mock_backend.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        backend_port = json.loads(self.backend.stdout.readline())["port"]
        self.control({"op": "route", "method": "GET", "path": "/d.zip", "answers": [{"file": package}]})
        self.url = f"http://127.0.0.1:{backend_port}/d.zip"
        self.app = tovik_e2e.App(BINARY, extra_env={
            "VANTOR_CORE_DIR": core,
            "PYTHONPATH": os.path.join(os.path.abspath(FIXTURES), "fake_agent_backend"),
        })

    def control(self, op):
        self.backend.stdin.write(json.dumps(op) + "\n")
        self.backend.stdin.flush()
        return json.loads(self.backend.stdout.readline())

    def tearDown(self):
        self.app.stop()
        self.control({"op": "quit"})
        self.backend.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def click(self, element, after=None):
        """Clicks the element where the page's next "E2E at" line puts it; with after, where the first such line
        following the last line holding `after` puts it (it may have been read already)."""
        needle = f"E2E at {element} "
        earlier = []
        if after:
            marks = [i for i, line in enumerate(self.app.output) if after in line]
            earlier = [line for line in self.app.output[marks[-1]:] if needle in line] if marks else []
        line = earlier[0] if earlier else self.app.wait_for_line(needle)
        x, y = line.rsplit(" ", 2)[1:]
        main = tovik_e2e.x_window_ids_of(self.app.proc.pid)["main"]
        tovik_e2e.click(main, int(x), int(y))

    def seen_or_wait(self, needle, since):
        """A line that may already have gone by (after the output's index since) while the test waited for another."""
        if not any(needle in line for line in self.app.output[since:]):
            self.app.wait_for_line(needle)

    def test_install_watch_stop_start(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.proc.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E agents none")

        self.click("agents-manifest")
        app.wait_for_focus("agents-manifest")
        release = {"componentId": "agent/demo", "version": "1.0.0",
                   "artifact": {"url": self.url, "sha512": self.sha512}}
        tovik_e2e.type_text(json.dumps(release, separators=(",", ":")))
        self.click("agents-apply")

        app.wait_for_line("E2E apply-progress demo download 0")
        app.wait_for_line("E2E apply-progress demo verify 100")
        app.wait_for_line("E2E agent-status demo starting")
        mark = len(app.output)
        app.wait_for_line("E2E apply-progress demo complete 100")
        app.wait_for_line("E2E apply-done demo applied")
        self.seen_or_wait("E2E agents demo@1.0.0", mark)
        self.seen_or_wait("E2E agent-status demo running", mark)
        frames = tovik_e2e.Frames(main)
        tovik_e2e.wait_until(frames.settled, "the Agents view painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("agents-installed.png"), main)

        self.click("agent-stop-demo", after="E2E agent-status demo running")
        app.wait_for_line("E2E agent-status demo stopped")
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)
        self.click("agent-start-demo", after="E2E agent-status demo stopped")
        app.wait_for_line("E2E agent-status demo starting")
        self.seen_or_wait("E2E agent-status demo running", len(app.output))
        with socket.socket() as s:
            self.assertEqual(s.connect_ex(("127.0.0.1", self.port)), 0)
        self.click("agent-stop-demo", after="E2E agent-status demo running")
        app.wait_for_line("E2E agent-status demo stopped")


if __name__ == "__main__":
    unittest.main()
