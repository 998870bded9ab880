"""How the program ends while its chat agent ignores SIGTERM and runs two processes of its own that ignore it too, one
in its process group, one in a session of its own: SIGTERM takes the tray's way out (the children are stopped, then
the program exits with status 0), and so does the loss of its X server (status 1); SIGKILL leaves the end of the
agent and what it started to the job's keeper. None of them leaves a process of the agent's. Started with SIGHUP
ignored (nohup), the program keeps it ignored; started with its standard streams closed, it comes up, takes a
second start's hand-over and writes nothing where they were. And a quit that
waits for such an agent keeps the windows drawing: the quit harness (tests/support/quit_harness_main.cpp) counts the
frames its window draws during the tray's quit."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import with_display  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
HARNESS = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_quit_harness")

READY = {"agentInfo": {"name": "deaf-agent", "version": "1"}}
# Answers its handshake, starts a process that ignores SIGTERM, ignores SIGTERM itself and reads nothing more.
DEAF = {"steps": [{"read": 1}, {"reply": 0, "result": READY}, {"spawn_holder": {"ignore_sigterm": True}},
                  {"spawn_holder": {"ignore_sigterm": True, "session": True}}, {"ignore_sigterm": True},
                  {"mark": "deaf"}, {"sleep": 3600}], "then": "hang"}


def group_members(pgid):
    """The processes of a process group that have not ended (zombies left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command name: state, ppid, pgrp.
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return found


class EndsOfTheProgram(unittest.TestCase):
    def new_core(self, scenario):
        core = tempfile.mkdtemp(prefix="tovik-e2e-core-")
        self.addCleanup(shutil.rmtree, core, ignore_errors=True)
        tovik_e2e.fake_acp_core(core, scenario)
        return core

    def start_with_deaf_agent(self):
        """The program with its agent up, the agent's process started and both deaf; answers the program and the
        agent's process group."""
        core = self.new_core(DEAF)
        # The agent's end is given 0.2 s after its input closes, and again after SIGTERM.
        app = tovik_e2e.App(BINARY, extra_env={"VANTOR_CORE_DIR": core, "VANTOR_TOVIK_AGENT_STOP_GRACE_MS": "200"})
        self.addCleanup(app.stop)
        tovik_e2e.agent_ready(app)
        tovik_e2e.wait_until(lambda: any(r.get("mark") == "deaf" for r in tovik_e2e.adapter_records(core)),
                             "the agent to turn deaf")
        group = next(r["pid"] for r in tovik_e2e.adapter_records(core) if "pid" in r)
        holder, alone = [r["holder"] for r in tovik_e2e.adapter_records(core) if "holder" in r]
        self.addCleanup(self.end_group, group)
        self.addCleanup(self.end_group, os.getsid(alone))
        self.assertIn(holder, group_members(group))
        self.assertNotEqual(os.getsid(alone), os.getsid(holder))
        self.session = os.getsid(alone)
        return app, group

    def wait_for_the_agents_end(self, group):
        tovik_e2e.wait_until(lambda: not group_members(group) and not group_members(self.session),
                             "the agent's process group and the session it started to end")

    @staticmethod
    def end_group(group):
        """Whatever a failed test left of the group goes with it."""
        for pid in group_members(group):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_sigterm_takes_the_quit(self):
        app, group = self.start_with_deaf_agent()
        app.proc.send_signal(signal.SIGTERM)
        app.wait_for_line("asked to end", "SIGTERM")
        app.wait_for_line("quit requested")
        app.wait_for_line("children stopped before quitting")
        self.assertEqual(app.proc.wait(timeout=tovik_e2e.PATIENCE), 0)
        self.wait_for_the_agents_end(group)

    def test_sigkill_leaves_nothing_of_the_agents_group(self):
        app, group = self.start_with_deaf_agent()
        os.kill(app.pid, signal.SIGKILL)
        self.assertEqual(app.proc.wait(timeout=tovik_e2e.PATIENCE), -signal.SIGKILL)
        self.wait_for_the_agents_end(group)

    def test_losing_the_display_takes_the_quit(self):
        # An X server of this test's own, which goes while the program runs.
        server, display = with_display.start_server()
        self.addCleanup(with_display.stop_server, server)
        saved = os.environ["DISPLAY"]
        os.environ["DISPLAY"] = display
        self.addCleanup(os.environ.__setitem__, "DISPLAY", saved)
        app, group = self.start_with_deaf_agent()
        server.kill()
        server.wait()
        app.wait_for_line("the display was lost")
        app.wait_for_line("children stopped before quitting")
        self.assertEqual(app.proc.wait(timeout=tovik_e2e.PATIENCE), 1)
        self.wait_for_the_agents_end(group)

    def test_sighup_stays_ignored_under_nohup(self):
        app = tovik_e2e.App("nohup", args=(BINARY,))
        self.addCleanup(app.stop)
        # The page has asked its first question: the main loop runs, with the program's own signal handling.
        app.wait_for_line("CONSOLE LOG app_platform: linux (/index.html)")
        os.kill(app.pid, signal.SIGHUP)
        app.proc.send_signal(signal.SIGHUP)
        app.proc.send_signal(signal.SIGTERM)
        app.wait_for_line("asked to end", "SIGTERM")
        self.assertEqual(app.proc.wait(timeout=tovik_e2e.PATIENCE), 0)
        tovik_e2e.wait_until(lambda: app._ended, "the program's last lines")
        app.drain()
        self.assertFalse([line for line in app.output if "SIGHUP" in line])

    def test_closed_standard_streams(self):
        app = tovik_e2e.App("sh", args=("-c", 'exec "$0" <&- >&- 2>&-', BINARY))
        self.addCleanup(app.stop)
        tovik_e2e.wait_until(lambda: "main" in tovik_e2e.x_window_ids_of(app.pid), "the main window")
        tovik_e2e.wait_until(lambda: tovik_e2e.web_processes(app.pid), "the page's web process")
        # The lock is held, so a second start hands over and ends.
        done = subprocess.run([BINARY], env=app.env, capture_output=True, text=True, timeout=tovik_e2e.PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIsNone(app.proc.poll(), "the program ended: a line went into its X connection")
        locks = [os.path.join(d, f) for d, _, files in os.walk(app.root) for f in files if f.endswith(".lock")]
        self.assertTrue(locks)
        for lock in locks:
            self.assertEqual(os.path.getsize(lock), 0, lock)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.proc.wait(timeout=tovik_e2e.PATIENCE), 0)

    def test_windows_draw_during_a_quit(self):
        # The agent reads to the end of its input, then ends only once the harness has drawn its frames.
        core = self.new_core({"steps": [{"read": 1}, {"reply": 0, "result": READY}, {"ignore_sigterm": True},
                                        {"wait_eof": True}, {"await_file": "go"}, {"exit": 0}]})
        done = subprocess.run([HARNESS, core], capture_output=True, text=True, timeout=tovik_e2e.PATIENCE)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        drawn = re.search(r"draws during the quit (\d+)", done.stdout)
        self.assertTrue(drawn, done.stdout + done.stderr)
        self.assertGreaterEqual(int(drawn.group(1)), 10, "the window did not draw while the quit waited")


if __name__ == "__main__":
    unittest.main()
