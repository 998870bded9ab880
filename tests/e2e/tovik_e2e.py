"""Helpers for end-to-end tests: start the real program in a sandbox of its own and watch what it does."""
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time


class App:
    """The real program, started with its own runtime, configuration, data and home folders."""

    def __init__(self, binary, extra_env=None, args=()):
        self.root = tempfile.mkdtemp(prefix="tovik-e2e-")
        env = dict(os.environ)
        for name, sub in (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("HOME", "home")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            env[name] = path
        env["VANTOR_TOVIK_LOG_DIR"] = os.path.join(self.root, "logs")
        env["NO_COLOR"] = "1"
        env.update(extra_env or {})
        self.env = env
        self.lines = queue.Queue()
        self.output = []
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for_line(self, needle, *more, timeout=90):
        """Waits until the program prints a line containing needle (and every one of more); fails on exit or after
        timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {needle!r}; output so far:\n" + "\n".join(self.output))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"program ended before {needle!r}; output:\n" + "\n".join(self.output))
            self.output.append(line)
            if needle in line and all(m in line for m in more):
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def x_windows_of(pid):
    """Top-level X windows of a process: {role: mapped} (the role is the window's label)."""
    return {role: mapped for role, (_, mapped) in _x_windows(pid).items()}


def x_window_ids_of(pid):
    """Top-level X windows of a process: {role: window id}."""
    return {role: wid for role, (wid, _) in _x_windows(pid).items()}


def _x_windows(pid):
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    result = {}
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID", "WM_WINDOW_ROLE"], capture_output=True,
                               text=True).stdout
        if f"_NET_WM_PID(CARDINAL) = {pid}" not in props:
            continue
        role = None
        for p in props.splitlines():
            if p.startswith("WM_WINDOW_ROLE(STRING) = "):
                role = p.split("= ", 1)[1].strip('"')
        if role is None:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        result[role] = (int(wid, 16), "IsViewable" in info)
    return result
