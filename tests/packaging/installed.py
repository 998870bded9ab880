"""Helpers for the installer tests: a sandboxed user and the installed program started under Xvfb."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import tovik_e2e  # noqa: E402,F401  (re-exported for the tests)

VERSION_LINE = "E2E app-version "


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
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.proc.pid).get("main"), "the main window")
    except BaseException:
        app.stop()
        raise
    folders = dict(re.findall(r"(\w+)=(\S+)", started.split("vantor-tovik starting", 1)[1]))
    return app, folders
