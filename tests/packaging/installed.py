"""Helpers for the installer tests: a sandboxed user and the installed program started under Xvfb."""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import tovik_e2e  # noqa: E402,F401  (re-exported for the tests)

VERSION_LINE = "E2E app-version "
FileLines = tovik_e2e.FileLines
click_to_quit = tovik_e2e.click_to_quit


def user_env(root):
    """A user of our own below root: home, runtime, configuration and cache folders. XDG_DATA_HOME is left unset, so
    the installer's default (~/.local/share) is what is used unless a test sets it."""
    env = tovik_e2e.sandbox_env(root)
    del env["XDG_DATA_HOME"]
    return env


def start_installed(exe, env, cwd):
    """Starts an installed program and waits until its page has loaded and its main window is on the screen.
    Answers the running app and its working folders as its start-up line names them."""
    app = tovik_e2e.App(exe, env=env, cwd=cwd)
    try:
        started = app.wait_for_line("vantor-tovik starting")
        app.wait_for_line(VERSION_LINE)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("main"), "the main window")
    except BaseException:
        app.stop()
        raise
    folders = dict(re.findall(r"(\w+)=(\S+)", started.split("vantor-tovik starting", 1)[1]))
    return app, folders


class RelayedApp(tovik_e2e.App):
    """The program with its output (standard output and error) passed on to the test by a relay, "cat", which the
    test can end, as the reader of "Tovik | head" ends: from then on nobody reads what the program writes."""

    def __init__(self, args, env, cwd):
        self.root = tempfile.mkdtemp(prefix="tovik-relayed-")
        self.env = dict(env)
        self.lines = queue.Queue()
        self.output = []
        self._focus = threading.Condition()
        self._focused = None
        self._ended = False
        self._pid = None
        read, write = os.pipe()
        try:
            self.proc = subprocess.Popen(args, env=self.env, stdout=write, stderr=write, stdin=subprocess.DEVNULL,
                                         cwd=cwd)
            self.relay = subprocess.Popen(["cat"], stdin=read, stdout=subprocess.PIPE, text=True, errors="replace")
        finally:
            os.close(read)
            os.close(write)
        threading.Thread(target=self._pump, args=(self.relay.stdout,), daemon=True).start()

    def cut(self):
        """Ends the relay: what the program writes from now on has no reader."""
        self.relay.kill()
        self.relay.wait()

    def stop(self):
        super().stop()
        if self.relay.poll() is None:
            self.cut()
        self.relay.stdout.close()
