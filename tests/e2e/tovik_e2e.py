"""Helpers for end-to-end tests: start the real program in a sandbox of its own and watch what it does."""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# How long a test waits for one thing to happen (a line, a focus, a window, a painted frame) before it fails. A
# passing test never waits this long; it is this long for the sanitizer build on a loaded 2-core machine, where
# starting the program and its web processes alone can take a minute.
PATIENCE = 240


def answer_line(text):
    """The page's console line for a finished answer: the answer is named by its UTF-8 length and FNV-1a digest,
    never written out."""
    data = text.encode("utf-8")
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return f"E2E answer {len(data)} fnv1a32 {h:08x}"


def sandbox_env(root):
    """The environment of a program run in folders of its own below root: runtime, configuration, data, cache, home
    and logs."""
    env = dict(os.environ)
    for name, sub in (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("HOME", "home")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
    env["VANTOR_TOVIK_LOG_DIR"] = os.path.join(root, "logs")
    env["NO_COLOR"] = "1"
    env["VANTOR_TOVIK_E2E_LINES"] = "1"  # the pages print the "E2E ..." lines the tests wait for
    # A caret that does not blink: a focused text box would otherwise change the window's pixels twice a second,
    # and on a loaded machine the screenshots that wait for a still picture (Frames) could not find three alike.
    os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"))
    with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink=false\n")
    return env


FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")
# Where the program keeps the signed-in session, below XDG_CONFIG_HOME.
SESSION_STORE = "com.norquil.vantor-tovik"


def fake_acp_core(core, scenario):
    """Writes the stand-in agent core into the folder core (made when missing): the fixtures' chat adapter and the
    scenario it plays."""
    shutil.copytree(os.path.join(FIXTURES, "fake_acp_core", "acp_adapter"), os.path.join(core, "acp_adapter"))
    with open(os.path.join(core, "scenario.json"), "w") as f:
        json.dump(scenario, f)


def adapter_records(core):
    """What the stand-in chat adapter of the core folder has recorded so far (record.jsonl), one dict a line."""
    try:
        with open(os.path.join(core, "record.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def adapter_input(core):
    """The requests and notifications the stand-in chat adapter of the core folder has read so far."""
    return [json.loads(r["in"]) for r in adapter_records(core) if "in" in r]


def restore_session(config_home, **user):
    """Writes a session as an earlier run would have left it, so that the program starts signed in. The user is the
    test's E2E user with its session token; keyword arguments replace or add fields."""
    store = os.path.join(config_home, SESSION_STORE)
    os.makedirs(store, mode=0o700)
    fields = {"token": "e2e-session-token", "tokenEncrypted": False, "userId": 7, "email": "e2e@example.com",
              "name": "E2E", "avatar": "", "isNew": False}
    fields.update(user)
    path = os.path.join(store, "auth.json")
    with open(path, "w") as f:
        json.dump({"currentUser": fields}, f)
    os.chmod(path, 0o600)
    return path


class Fixture:
    """A fixture program from tests/fixtures driven by JSON lines: its first line out is its hello (its port, and what
    else it tells), and each operation written to it is answered by one line."""

    def __init__(self, name, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FIXTURES, name), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.hello = json.loads(self.proc.stdout.readline())

    def control(self, op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        self.control({"op": "quit"})
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def json_answer(body, status=200):
    """A stand-in backend's answer with a JSON body."""
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(body)}


class App:
    """The real program, started with its own runtime, configuration, data and home folders."""

    def __init__(self, binary, extra_env=None, args=(), env=None, cwd=None):
        """env: the whole environment to start with (default: a sandbox of folders below a new temporary folder)."""
        self.root = tempfile.mkdtemp(prefix="tovik-e2e-")
        env = dict(env) if env is not None else sandbox_env(self.root)
        env.update(extra_env or {})
        self.env = env
        self.lines = queue.Queue()
        self.output = []
        # The element that the page last said holds the keyboard ("E2E focus <id>", until "E2E blur <id>").
        self._focus = threading.Condition()
        self._focused = None
        self._ended = False
        self._pid = None
        # The test harnesses show some of the program's windows without its job keeper, but for the update harness,
        # which starts under one as the program does.
        name = os.path.basename(binary)
        self._harness = name.endswith("_harness") and name != "tovik_update_harness"
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace", cwd=cwd)
        threading.Thread(target=self._pump, args=(self.proc.stdout,), daemon=True).start()

    @property
    def pid(self):
        """The application's own process. The process started is the keeper of the application's job, which the
        program turns into at once; the application is its first child (signals sent to the keeper reach it)."""
        if self._pid is None and getattr(self, "_harness", False):
            # A test harness (some windows of the program, not the program) has no keeper: the process started is it.
            self._pid = self.proc.pid
        if self._pid is None:
            def first_child():
                try:
                    with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                        ids = f.read().split()
                except OSError:
                    return None
                return int(ids[0]) if ids else None
            wait_until(first_child, "the application's process")
            self._pid = first_child()
        return self._pid

    def _pump(self, stream):
        """Passes on each line of the program's output as it comes, and the end of it."""
        for line in stream:
            line = line.rstrip("\n")
            self._follow_focus(line)
            self.lines.put(line)
        self.lines.put(None)
        with self._focus:
            self._ended = True
            self._focus.notify_all()

    def _follow_focus(self, line):
        at = line.find("E2E ")
        if at < 0:
            return
        kind, _, element = line[at + 4:].partition(" ")
        with self._focus:
            if kind == "focus":
                self._focused = element
            elif kind == "blur" and element == self._focused:
                self._focused = None
            elif kind == "page-ended":
                # A page loaded again after its web process ended: what the page before it held is gone with it.
                self._focused = None
            self._focus.notify_all()

    def wait_for_line(self, needle, *more, timeout=PATIENCE):
        """Waits until the program prints a line containing needle (and every one of more); fails on exit or after
        timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {needle!r}{self._why_silent()}; output so far:\n" +
                                     "\n".join(self.output))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"program ended before {needle!r}; output:\n" + "\n".join(self.output))
            self.output.append(line)
            if needle in line and all(m in line for m in more):
                return line

    def _why_silent(self):
        """Part of a failure's message: a program that has no window on the X server after the test's patience never
        got through opening its display."""
        if self.proc.poll() is not None or "DISPLAY" not in self.env:
            return ""
        display = self.env["DISPLAY"]
        try:
            found = subprocess.run(["xdotool", "search", "--pid", str(self.pid)], capture_output=True, text=True,
                                   env=dict(os.environ, DISPLAY=display), timeout=30).stdout
        except subprocess.TimeoutExpired:
            return f" (the X server {display} does not answer new clients: the program could not open its display)"
        except OSError:
            return ""
        if found.split():
            return ""
        return f" (it has no window on the X server {display}: it could not open its display)"

    def drain(self):
        """Moves every line printed so far into output, without waiting."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is None:
                self.lines.put(None)
                return
            self.output.append(line)

    def wait_for_focus(self, element, timeout=PATIENCE):
        """Waits until the page says that the element with this id holds the keyboard, so that what is typed next
        reaches it; returns at once while it still does. Fails on exit or after timeout."""
        with self._focus:
            self._focus.wait_for(lambda: self._focused == element or self._ended, timeout)
            if self._focused != element:
                why = "the program ended" if self._ended else f"gave up after {timeout} s"
                raise AssertionError(f"{element} never took the keyboard ({why}; last focused: {self._focused!r})")

    def stop(self):
        end_program(self.proc, self.root)


def end_program(proc, root):
    """Ends a program started in folders of its own (terminated, killed after 10 s) and removes the folders."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(root, ignore_errors=True)


def start_with_chat_agent(case, binary):
    """Starts the application for a test case with the stand-in chat agent (its "chat" scenario) in a core folder of
    its own, as case.app and case.core; both go when the case ends."""
    case.core = tempfile.mkdtemp(prefix="tovik-e2e-core-")
    case.addCleanup(shutil.rmtree, case.core, ignore_errors=True)
    fake_acp_core(case.core, {"then": "chat"})
    case.app = App(binary, extra_env={"VANTOR_CORE_DIR": case.core})
    case.addCleanup(case.app.stop)


def agent_ready(app):
    """Starts the chat agent as a user does once the program is up: a click gives the page the keyboard, Alt+A starts
    the agent; waits until it is ready. Answers the main window's id."""
    app.wait_for_line("E2E agent idle")
    main = x_window_ids_of(app.pid)["main"]
    click(main, 640, 740)
    keys("alt+a")
    app.wait_for_line("E2E agent ready")
    return main


def open_session(app, n=1):
    """Opens the program's n-th chat session with Alt+N and waits until its message box has the keyboard."""
    keys("alt+n")
    app.wait_for_line(f"E2E session chat-{n}")
    app.wait_for_focus("message-input")


def start_without_core(case, binary, name):
    """Starts the application for a test case as case.app with no agent core anywhere it looks: its project root is an
    empty folder of its own (<TMPDIR>/<name>-<pid>/project, answered). Both go when the case ends."""
    root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"{name}-{os.getpid()}")
    project = os.path.join(root, "project")
    os.makedirs(project, exist_ok=True)
    case.addCleanup(shutil.rmtree, root, True)
    case.app = App(binary, {"VANTOR_TOVIK_PROJECT_ROOT": project})
    case.addCleanup(case.app.stop)
    return project


def window_manager(case):
    """Starts a real window manager (openbox) for a test case and waits until it manages the screen; it ends when the
    case does."""
    wm = Lines(["openbox", "--sm-disable", "--startup", "echo window manager ready"])
    case.addCleanup(wm.stop)
    wm.wait_for("window manager ready")


def descendants(pid):
    """The process and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the parent pid is the second field after it.
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(parents.get(p, []))
    return found



def web_processes(pid):
    """The web processes among the program's descendants."""

    def comm(p):
        try:
            with open(f"/proc/{p}/comm") as f:
                return f.read().strip()
        except OSError:  # gone meanwhile
            return ""

    return [p for p in descendants(pid) if comm(p).startswith("WebKitWebProces")]

def programs_running(executable_prefix):
    """The application's processes among pids_running (the keeper of each one's job runs beside it)."""
    return [p for p in pids_running(executable_prefix) if os.path.basename(exe_of(p)) == "Tovik"]


def exe_of(pid):
    """The executable a process runs; "" when it has gone."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def pids_running(executable_prefix):
    """The processes whose executable lies below a folder (a program started by another, which this test cannot
    wait for)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.startswith(executable_prefix.rstrip("/") + "/"):
            found.append(int(entry))
    return found


def gone(pid):
    """Whether a process has ended (no longer there, or a zombie its parent has not reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def end_processes(pids):
    """Ends processes that are not this test's children and waits until they are gone."""
    import signal
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_until(lambda: all(gone(pid) for pid in pids), "the programs to end", timeout=60)


def x_windows_of(pid):
    """Top-level X windows of a process: {role: mapped} (the role is the window's label)."""
    return {role: mapped for role, (_, mapped) in _x_windows(pid).items()}


def x_window_ids_of(pid):
    """Top-level X windows of a process: {role: window id}."""
    return {role: wid for role, (wid, _) in _x_windows(pid).items()}


def _x_windows(pid):
    # Any depth: under a window manager the client windows are its frames' children.
    found = subprocess.run(["xdotool", "search", "--pid", str(pid)], capture_output=True, text=True).stdout
    result = {}
    for wid in found.split():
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
        result[role] = (int(wid), "IsViewable" in info)
    return result


def popup_menu_shown(pid):
    """Whether a pop-up menu of the process (such as the page's context menu) is on the screen."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                           text=True).stdout
    for wid in found.split():
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in props:
            return True
    return False


def shown_windows(pid, name="."):
    """The X windows of a process whose name matches the pattern (xdotool's) and that are shown, by id."""
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", name], capture_output=True,
                           text=True).stdout.split()
    return [int(wid) for wid in found
            if "IsViewable" in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout]


def transient_for(wid):
    """The window a dialog belongs to (its WM_TRANSIENT_FOR), or None."""
    props = subprocess.run(["xprop", "-id", str(wid), "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    return int(props.rsplit("#", 1)[1].strip(), 16) if "#" in props else None


def capture(window="root"):
    """What the X server shows (the whole screen, or one window by id): (width, height, rows), each row the
    width's pixels as R G B bytes."""
    import struct
    raw = subprocess.run(["xwd", "-silent", "-root"] if window == "root" else ["xwd", "-silent", "-id", str(window)],
                         capture_output=True, check=True).stdout
    # The XWD header: 25 big-endian 32-bit fields, then the window name, then the colour map, then the pixels.
    header = struct.unpack(">25I", raw[:100])
    header_size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
    byte_order = header[7]  # 0: least significant byte first
    # A depth-24 window comes as four bytes a pixel, or, once xwd describes it by a DirectColor visual (as it does
    # for our window after some input), as three bytes a pixel in lines still padded to four: bits_per_pixel says
    # which.
    size = bits_per_pixel // 8
    if bits_per_pixel not in (24, 32) or bytes_per_line < width * size:
        raise AssertionError(f"screenshot: {bits_per_pixel} bits per pixel in {bytes_per_line} bytes a line")
    first = 0 if size == 3 or byte_order == 0 else 1  # x R G B: the padding byte comes first
    pixels = raw[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line + first:y * bytes_per_line + first + width * size]
        out = bytearray(width * 3)
        if byte_order == 0:  # B G R (x)
            out[0::3], out[1::3], out[2::3] = line[2::size], line[1::size], line[0::size]
        else:  # (x) R G B
            out[0::3], out[1::3], out[2::3] = line[0::size], line[1::size], line[2::size]
        rows.append(bytes(out))
    return width, height, rows


def bounding_rectangles(wid):
    """The rectangles of the window's bounding shape, (x, y, width, height) in the window's pixels, as the X server
    has them: one rectangle, the whole window, for a window that is not cut."""
    import ctypes

    class Rectangle(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                    ("height", ctypes.c_ushort)]

    x11 = ctypes.CDLL("libX11.so.6")
    xext = ctypes.CDLL("libXext.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xext.XShapeGetRectangles.restype = ctypes.POINTER(Rectangle)
    xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the display")
    try:
        count, ordering = ctypes.c_int(), ctypes.c_int()
        rects = xext.XShapeGetRectangles(display, int(wid), 0, ctypes.byref(count), ctypes.byref(ordering))
        out = [(r.x, r.y, r.width, r.height) for r in rects[:count.value]]
        if rects:
            x11.XFree(rects)
        return out
    finally:
        x11.XCloseDisplay(display)


def shown_colours(wid):
    """What the window itself shows, inside its bounding shape: ({(r, g, b): count}, the part of the window's area
    that the shape covers). The window's own pixels, not the screen's: the screen's contents where a window of
    another depth (a transparent one) lies are undefined."""
    import collections
    width, height, rows = capture(wid)
    colours = collections.Counter()
    covered = 0
    for x, y, w, h in bounding_rectangles(wid):
        x0, x1, y0, y1 = max(x, 0), min(x + w, width), max(y, 0), min(y + h, height)
        if x1 <= x0 or y1 <= y0:
            continue
        covered += (x1 - x0) * (y1 - y0)
        for row in rows[y0:y1]:
            line = row[x0 * 3:x1 * 3]
            colours.update(zip(line[0::3], line[1::3], line[2::3]))
    return colours, covered / (width * height)


def screenshot(path, window="root"):
    """Saves what the X server shows (the whole screen, or one window by id) as a PNG file."""
    import struct
    import zlib
    width, height, rows = capture(window)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows), 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def window_geometry(wid):
    """The window's place on the screen and its size as the X server has them: (x, y, width, height)."""
    info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True, check=True).stdout
    get = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))  # noqa: E731
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def window_size(wid):
    """The window's width and height as the X server has them."""
    return window_geometry(wid)[2:]


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def click(window, x, y):
    """Clicks at a point given relative to the window's top-left corner."""
    xdotool("mousemove", "--window", window, x, y, "click", 1)


def keys(*names):
    """Presses keys (xdotool names such as "Return" or "alt+n") in the window that has the keyboard."""
    xdotool("key", "--delay", 30, *names)


def type_text(text):
    """Types text into the window that has the keyboard."""
    xdotool("type", "--delay", 15, text)


class Lines:
    """A helper process and its output, line by line."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     stdin=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, needle, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if needle in line:
                return line
        raise AssertionError(f"no line with {needle!r} from {self.proc.args[0]}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Frames:
    """The window's pixels as the X server shows them, captured one after another: the page's frames reach the screen
    after the page has logged what they show, so a screenshot waits until the page has painted (more than a blank
    background) and the picture has stopped changing. A screen whose lower half is rightly empty is waited for with
    mostly_empty=True: then only the picture's stopping counts."""

    def __init__(self, wid, mostly_empty=False):
        self.wid = wid
        self.mostly_empty = mostly_empty
        self.last = None
        self.same = 0

    def settled(self):
        raw = subprocess.run(["xwd", "-silent", "-id", str(self.wid)], capture_output=True).stdout
        blank = not self.mostly_empty and len({raw[i:i + 4] for i in range(len(raw) // 2, len(raw) - 4, 4 * 97)}) <= 8
        self.same = self.same + 1 if raw == self.last and not blank else 0
        self.last = raw
        return self.same >= 3


def click_when_still(app, button, then, since=None, tries=4, pid=None, scale=1):
    """Clicks the button where the latest "E2E at" line puts it, once the window has stopped changing, and waits
    for the line that the click brings (answered). The button's first place is a line still to come, or with since,
    one after the output's index since (which may have gone by already); pid: the program whose window it is, when
    that is not app's own. The page says a button's place again whenever the panels around it change size as they
    load; a panel that grows between the still picture and the click moves the button away from the pointer, so a
    click that brought nothing is made again where the button is now (a disabled button says no place, and a second
    click on one that took the first does nothing)."""
    main = x_window_ids_of(pid or app.pid)["main"]
    if since is None or not (app.drain() or any(f"E2E at {button} " in line for line in app.output[since:])):
        app.wait_for_line(f"E2E at {button} ")
    # The line a click brought may come after its wait gave up, and be taken into the output by what the next attempt
    # reads first (the button's place): it is looked for there too, from the first click on. A program that has left
    # took the click (what it started may write its lines later to the same stream).
    clicked = None

    def brought():
        app.drain()
        line = next((line for line in app.output[clicked:] if then in line), None)
        if line is None and gone(pid or app.pid):
            line = app.wait_for_line(then, timeout=PATIENCE)
        return line

    for attempt in range(tries):
        if clicked is not None and (line := brought()):
            return line
        try:
            frames = Frames(main)
            wait_until(frames.settled, "the page painted and still")
            x, y = button_place(app, main, button, scale)
        except subprocess.CalledProcessError:
            if clicked is None:
                raise
            # The window is gone: the program is on its way out, which the click started (an update that hands over
            # to the installer closes the window some time before the process ends).
            return app.wait_for_line(then, timeout=PATIENCE)
        if clicked is not None and (line := brought()):
            return line
        if clicked is None:
            clicked = len(app.output)
        click(main, x * scale, y * scale)
        try:
            return app.wait_for_line(then, timeout=30 if attempt + 1 < tries else PATIENCE)
        except AssertionError:
            if attempt + 1 == tries:
                if line := brought():
                    return line
                raise


class FileLines:
    """The lines written to a file, followed as they come (the installer's log, which the installer and the program
    it starts write to): wait_for_line, drain and output as an App has them, for tovik_e2e's helpers."""

    def __init__(self, path):
        self.path = path
        self.lines = queue.Queue()
        self.output = []
        self.proc = None
        self._stopped = threading.Event()
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        offset, rest = 0, b""
        while not self._stopped.is_set():
            try:
                with open(self.path, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            if data:
                offset += len(data)
                *complete, rest = (rest + data).split(b"\n")
                for line in complete:
                    self.lines.put(line.decode(errors="replace"))
            else:
                self._stopped.wait(0.05)

    def wait_for_line(self, needle, *more, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {needle!r} in {self.path}; so far:\n" + "\n".join(self.output))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.output.append(line)
            if needle in line and all(m in line for m in more):
                return line

    def drain(self):
        while True:
            try:
                self.output.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def stop(self):
        self._stopped.set()


def click_to_quit(app, button, before_click=None, since=None):
    """Clicks the button that makes the program quit (where the latest "E2E at" line puts it, once the window has
    stopped changing) and waits until it has ended; clicks again where the button is then when a panel that grew
    moved it away from the pointer. before_click: called once, just before the first click; since: the output's index
    after which a line with the button's place counts (default: any line, which may have gone by already while the
    test waited for another). Answers the exit code."""
    main = x_window_ids_of(app.pid)["main"]
    app.drain()
    if not any(f"E2E at {button} " in line for line in app.output[since or 0:]):
        app.wait_for_line(f"E2E at {button} ")
    for attempt in range(4):
        frames = Frames(main)
        wait_until(frames.settled, "the page painted and still")
        x, y = button_place(app, main, button)
        if attempt == 0 and before_click:
            before_click()
        click(main, x, y)
        try:
            return app.proc.wait(timeout=30 if attempt < 3 else PATIENCE)
        except subprocess.TimeoutExpired:
            if attempt == 3:
                raise


def button_place(app, main, button, scale=1):
    """Where the page last said the button is, in the page's pixels; when a panel that grew has pushed it below the
    window (or the column was scrolled past it), the column is scrolled with the wheel until the page says a place
    inside the window."""
    height = window_size(main)[1] // scale
    for _ in range(40):
        app.drain()
        line = [line for line in app.output if f"E2E at {button} " in line][-1]
        x, y = map(int, line.rsplit(" ", 2)[1:])
        if 0 <= y < height:
            return x, y
        seen = len(app.output)
        wheel = 4 if y < 0 else 5  # up or down
        xdotool("mousemove", "--window", main, x * scale, height // 2 * scale, "click", "--repeat", 3, wheel)
        wait_until(lambda: app.drain() or any(f"E2E at {button} " in line for line in app.output[seen:]),
                   "the button's place after scrolling")
    raise AssertionError(f"{button} stays outside the window")


def free_port():
    """A loopback port no one listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, what, timeout=PATIENCE):
    """Polls done() until it holds; fails after timeout."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.05)


def refused_address(case):
    """An http:// address on the loopback whose port is taken but never listened on, so every connection to it is
    refused; it stays so until the case ends."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    case.addCleanup(sock.close)
    return f"http://127.0.0.1:{sock.getsockname()[1]}"


def artifact_path(name):
    """Where a test keeps a file for people to look at afterwards: <build>/test-artifacts/<name>."""
    folder = os.path.join(os.environ.get("TOVIK_BINARY_DIR") or tempfile.gettempdir(), "test-artifacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)
