"""Installing an agent through the Agents view of the real program: the user opens the view, types a release
manifest, watches the progress and the agent come up, stops and starts it, updates it, rolls it back and
uninstalls it with its data. The package comes from the
stand-in backend on a loopback port; the agent is the stand-in agent backend (a stub "uvicorn" package) run by
the machine's Python through the package's interpreter link. Input goes through the X server (xdotool)."""
import glob
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")


class AgentsThroughThePage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tovik-e2e-agents-")
        # The agent core: only the Python runtime the package's interpreter is linked to.
        core = os.path.join(self.work, "core")
        os.makedirs(os.path.join(core, ".python", "bin"))
        os.symlink(sys.executable, os.path.join(core, ".python", "bin", "python"))
        self.port = tovik_e2e.free_port()
        self.sha512 = {}
        for version in ("1.0.0", "1.1.0"):
            manifest = {"manifestVersion": 1, "agentId": "demo", "version": version, "requires": {"app": ">=0.1.0"},
                        "launch": {"module": "demo_agent:app", "port": self.port, "fixedPort": True}}
            package = os.path.join(self.work, f"demo-{version}.zip")
            made = subprocess.run([sys.executable, os.path.join(FIXTURES, "make_packages.py"), "--package", package,
                                   json.dumps(manifest), "300000"], check=True, capture_output=True, text=True)
            self.sha512[version] = json.loads(made.stdout)["sha512"]

        self.backend = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "mock_backend.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        backend_port = json.loads(self.backend.stdout.readline())["port"]
        self.url = {}
        for version in self.sha512:
            path = f"/d-{version}.zip"
            self.control({"op": "route", "method": "GET", "path": path,
                          "answers": [{"file": os.path.join(self.work, f"demo-{version}.zip"),
                                       # The first install waits for the test (release) while the user looks away.
                                       **({"mode": "hold"} if version == "1.0.0" else {})}]})
            self.url[version] = f"http://127.0.0.1:{backend_port}{path}"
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
        main = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        tovik_e2e.click(main, int(x), int(y))

    def click_latest(self, element):
        """Clicks the element where the latest "E2E at" line printed so far puts it (waiting for one when there is
        none yet): the place after the page's last change of layout."""
        while True:
            try:
                line = self.app.lines.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.app.output.append(line)
        needle = f"E2E at {element} "
        found = [line for line in self.app.output if needle in line]
        line = found[-1] if found else self.app.wait_for_line(needle)
        x, y = line.rsplit(" ", 2)[1:]
        tovik_e2e.click(tovik_e2e.x_window_ids_of(self.app.pid)["main"], int(x), int(y))

    def settle(self, frames, what):
        """Waits until the window shows three captures alike, counted afresh from now."""
        frames.same = 0
        tovik_e2e.wait_until(frames.settled, what)

    def release(self, version):
        return json.dumps({"componentId": "agent/demo", "version": version,
                           "artifact": {"url": self.url[version], "sha512": self.sha512[version]}},
                          separators=(",", ":"))

    def seen_or_wait(self, needle, since):
        """A line that may already have gone by (after the output's index since) while the test waited for another."""
        if not any(needle in line for line in self.app.output[since:]):
            self.app.wait_for_line(needle)

    def test_install_shown_again_after_the_web_process_ends(self):
        """The web process is killed while the install's download is held at the stand-in server: the page loaded
        again shows the install under way, then its outcome."""
        tovik_e2e.window_manager(self)
        app = self.app
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")
        self.seen_or_wait("E2E agents none", 0)
        self.click("agents-manifest")
        app.wait_for_focus("agents-manifest")
        tovik_e2e.type_text(self.release("1.0.0"))
        self.click("agents-apply")
        app.wait_for_line("E2E at agents-progress")

        web = tovik_e2e.web_processes(app.pid)
        self.assertEqual(len(web), 1, web)
        os.kill(web[0], signal.SIGKILL)
        app.wait_for_line("E2E apply-shown-again demo")
        self.control({"op": "release"})
        app.wait_for_line("E2E apply-done demo applied")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))

    def test_install_watch_stop_start(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")
        # Every screen is there from the start, so the list may have been told before the screen was shown.
        self.seen_or_wait("E2E agents none", 0)

        self.click("agents-manifest")
        app.wait_for_focus("agents-manifest")
        tovik_e2e.type_text(self.release("1.0.0"))
        self.click("agents-apply")

        # The download is held: the install is under way while the user visits the chat and comes back to find its
        # progress still shown, then its outcome.
        app.wait_for_line("E2E at agents-progress")
        tovik_e2e.keys("alt+c")
        app.wait_for_line("E2E screen chat")
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")
        app.wait_for_line("E2E at agents-progress")
        self.control({"op": "release"})
        self.seen_or_wait("E2E apply-progress demo download 0", 0)
        self.seen_or_wait("E2E apply-progress demo verify 100", 0)
        self.seen_or_wait("E2E agent-status demo starting", 0)
        mark = len(app.output)
        app.wait_for_line("E2E apply-progress demo complete 100")
        app.wait_for_line("E2E apply-done demo applied")
        self.seen_or_wait("E2E at agents-outcome", mark)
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

        # The update to 1.1.0 (restarting the agent), on databases that the roll back must keep.
        local = glob.glob(os.path.join(app.env["XDG_DATA_HOME"], "*", "agents"))[0]
        data = os.path.join(app.env["HOME"], ".tovik", "agents", "demo")
        self.click_latest("agents-manifest")
        app.wait_for_focus("agents-manifest")
        tovik_e2e.keys("ctrl+a")
        tovik_e2e.type_text(self.release("1.1.0"))
        self.settle(frames, "the typed manifest painted")
        mark = len(app.output)
        self.click_latest("agents-apply")
        app.wait_for_line("E2E apply-done demo applied")
        self.seen_or_wait("E2E agents demo@1.1.0", mark)
        self.seen_or_wait("E2E agent-status demo running", mark)
        os.makedirs(os.path.join(data, "data"), exist_ok=True)
        with open(os.path.join(data, "data", "agent.sqlite3"), "w") as f:
            f.write("rows of 1.1.0")

        # The roll back: the list shows 1.0.0 again, the agent runs, the newer databases are kept aside.
        self.settle(frames, "the updated list painted")
        mark = len(app.output)
        self.click_latest("agent-rollback-demo")
        app.wait_for_line("E2E rollback-done demo 1.0.0")
        self.seen_or_wait("E2E agents demo@1.0.0", mark)
        self.seen_or_wait("E2E agent-status demo running", mark)
        self.assertEqual(sorted(os.listdir(os.path.join(local, "demo"))), ["1.0.0", "1.1.0"])
        saved = [n for n in os.listdir(os.path.join(data, ".backups")) if n.startswith("agent-1.1.0-before-rollback-")]
        self.assertEqual(len(saved), 1, saved)
        self.assertRegex(saved[0], r"^agent-1\.1\.0-before-rollback-\d{8}T\d{6}Z\.sqlite3$")
        with open(os.path.join(data, ".backups", saved[0])) as f:
            self.assertEqual(f.read(), "rows of 1.1.0")
        with socket.socket() as s:
            self.assertEqual(s.connect_ex(("127.0.0.1", self.port)), 0)
        self.settle(frames, "the rolled back list painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("agents-rolled-back.png"), main)

        # The uninstall, asked for again, with the data.
        self.click_latest("agent-uninstall-demo")
        app.wait_for_line("E2E at agent-uninstall-confirm-demo")
        self.settle(frames, "the question painted")
        self.click_latest("agent-uninstall-data-demo")
        self.settle(frames, "the ticked box painted")
        self.click_latest("agent-uninstall-confirm-demo")
        app.wait_for_line("E2E uninstall-done demo with-data")
        app.wait_for_line("E2E agents none")
        self.assertFalse(os.path.exists(os.path.join(local, "demo")))
        self.assertFalse(os.path.exists(data))
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)


if __name__ == "__main__":
    unittest.main()
