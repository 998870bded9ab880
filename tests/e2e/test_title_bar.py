"""The main window's own title bar in the real program, under a real window manager (openbox, started for this
test): dragging the bar moves the window, a double click maximises and restores it, the buttons minimise, maximise
and restore it, and close follows the window's close rule: with a tray icon (a status notifier watcher on the
session bus stands in for the desktop panel) the window hides and the program keeps running; without one the
program quits. Each step is checked on the X window itself: its position and size, its map state and WM_STATE.

The program starts with no agent core anywhere it looks; its first screen is kept as a test artifact
(<build>/test-artifacts/first-start-no-core.png), and so is the maximised window (title-bar-maximized.png)."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
WATCHER = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_fake_sni_watcher")

BAR_Y = 18  # the middle of the page's 36-pixel title bar
BUTTON_WIDTH = 46  # the bar's buttons, right-aligned: minimise, maximise, close


def main_window(pid):
    """The client window of "main" (below the window manager's frame)."""
    found = subprocess.run(["xdotool", "search", "--pid", str(pid)], capture_output=True, text=True).stdout.split()
    for wid in found:
        role = subprocess.run(["xprop", "-id", wid, "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
        if '"main"' in role:
            return int(wid)
    return None


class XWindow:
    """What the X server and the window manager say about one client window."""

    def __init__(self, wid):
        info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True, check=True).stdout
        get = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))  # noqa: E731
        self.x, self.y = get("Absolute upper-left X"), get("Absolute upper-left Y")
        self.width, self.height = get("Width"), get("Height")
        self.map_state = re.search(r"Map State:\s+(\w+)", info).group(1)
        props = subprocess.run(["xprop", "-id", str(wid), "WM_STATE", "_NET_WM_STATE"], capture_output=True,
                               text=True).stdout
        state = re.search(r"window state:\s+(\w+)", props)
        self.wm_state = state.group(1) if state else "Withdrawn"
        self.maximized = "_NET_WM_STATE_MAXIMIZED_VERT" in props and "_NET_WM_STATE_MAXIMIZED_HORZ" in props

    def __repr__(self):
        return (f"XWindow({self.x},{self.y} {self.width}x{self.height} {self.map_state} {self.wm_state}"
                f"{' maximized' if self.maximized else ''})")


def pointer(*args):
    tovik_e2e.xdotool(*args)


class TitleBar(unittest.TestCase):
    def setUp(self):
        self.helpers = []
        self.app = None
        tovik_e2e.window_manager(self)  # for this test only

    def tearDown(self):
        if self.app:
            self.app.stop()
        for h in reversed(self.helpers):
            h.stop()

    def launch(self, with_tray):
        watcher = None
        if with_tray:
            watcher = tovik_e2e.Lines([WATCHER])
            self.helpers.append(watcher)
            watcher.wait_for("watcher ready")
        project = tovik_e2e.start_without_core(self, BINARY, "tovik-titlebar")
        # Where the program looked for the agent core: the first place of the README's list that it falls back to.
        self.app.wait_for_line("vantor-tovik starting", f"vantor_core_dir={project}/vantor-agent ")
        self.app.wait_for_line("app_platform: linux (/index.html)")
        self.app.wait_for_line("E2E agent idle")
        tovik_e2e.wait_until(lambda: main_window(self.app.pid), "the main window")
        self.wid = main_window(self.app.pid)
        self.settle(lambda w: w.wm_state == "Normal" and w.map_state == "IsViewable", "the main window on screen")
        if watcher:
            watcher.wait_for(f"registered org.kde.StatusNotifierItem-{self.app.pid}-")
        return project

    def window(self):
        return XWindow(self.wid)

    def settle(self, done, what):
        """Waits until the X window is as done() wants it; returns it."""
        seen = [None]

        def check():
            seen[0] = self.window()
            return done(seen[0])

        try:
            tovik_e2e.wait_until(check, what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the window: {seen[0]!r}") from None
        return seen[0]

    def button(self, index_from_right):
        """Clicks one of the bar's buttons: 0 close, 1 maximise, 2 minimise."""
        w = self.window()
        pointer("mousemove", "--window", self.wid, w.width - BUTTON_WIDTH * index_from_right - BUTTON_WIDTH // 2,
                BAR_Y, "click", 1)

    def double_click_bar(self):
        pointer("mousemove", "--window", self.wid, 300, BAR_Y, "click", "--repeat", 2, "--delay", 80, 1)

    def check_no_sanitizer_reports(self):
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))

    def test_move_maximise_minimise_and_close_to_the_tray(self):
        self.launch(with_tray=True)
        app = self.app
        tovik_e2e.wait_until(tovik_e2e.Frames(self.wid).settled, "the page's first screen painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("first-start-no-core.png"), self.wid)

        # Drag: press on the bar, move past the threshold (the page hands the pointer to the window manager), then
        # on to a point 150 px right and 100 px down of the press.
        start = self.window()
        press_x, press_y = start.x + 300, start.y + BAR_Y
        pointer("mousemove", "--sync", press_x, press_y, "mousedown", 1)
        pointer("mousemove", "--sync", press_x + 10, press_y)
        app.wait_for_line("E2E window drag")
        target = (press_x + 150, press_y + 100)
        # The window manager's grab comes after the page's answer: moving on until the window follows.
        nudge = [0]

        def follows():
            nudge[0] ^= 1
            pointer("mousemove", target[0] + nudge[0], target[1])
            return self.window().x != start.x

        tovik_e2e.wait_until(follows, "the window following the pointer")
        pointer("mousemove", "--sync", *target, "mouseup", 1)
        # The window moved with the pointer from where the window manager took it (10 px right of the press).
        moved = self.settle(lambda w: abs(w.x - (start.x + 140)) <= 2 and abs(w.y - (start.y + 100)) <= 2,
                            "the window moved 140 px right and 100 px down")
        self.assertEqual((moved.width, moved.height, moved.map_state, moved.wm_state),
                         (start.width, start.height, "IsViewable", "Normal"))

        # A double click on the bar maximises, a second one restores where it was.
        self.double_click_bar()
        app.wait_for_line("E2E window maximize")
        full = self.settle(lambda w: w.maximized and (w.x, w.y, w.width, w.height) == (0, 0, 1920, 1080),
                           "the window maximised over the screen")
        self.assertEqual(full.map_state, "IsViewable")
        app.wait_for_line("E2E window maximized")
        tovik_e2e.wait_until(tovik_e2e.Frames(self.wid).settled, "the maximised page painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("title-bar-maximized.png"), self.wid)
        self.double_click_bar()
        app.wait_for_line("E2E window restore")
        self.settle(lambda w: not w.maximized and (w.x, w.y, w.width, w.height) ==
                    (moved.x, moved.y, moved.width, moved.height), "the window back where it was")
        app.wait_for_line("E2E window restored")

        # The maximise button, then the same button (now "Restore").
        self.button(1)
        app.wait_for_line("E2E window maximize")
        self.settle(lambda w: w.maximized and (w.width, w.height) == (1920, 1080), "the window maximised")
        app.wait_for_line("E2E window maximized")
        self.button(1)
        app.wait_for_line("E2E window restore")
        self.settle(lambda w: not w.maximized and (w.x, w.y) == (moved.x, moved.y), "the window restored")
        app.wait_for_line("E2E window restored")

        # Minimise: iconified (unmapped, WM_STATE Iconic); the desktop brings it back.
        self.button(2)
        app.wait_for_line("E2E window minimize")
        self.settle(lambda w: w.wm_state == "Iconic" and w.map_state == "IsUnMapped", "the window iconified")
        pointer("windowactivate", "--sync", self.wid)
        back = self.settle(lambda w: w.wm_state == "Normal" and w.map_state == "IsViewable", "the window back")
        self.assertEqual((back.x, back.y), (moved.x, moved.y))

        # Close with a tray icon: hidden (withdrawn), the program runs on.
        self.button(0)
        app.wait_for_line("E2E window close")
        self.settle(lambda w: w.wm_state == "Withdrawn" and w.map_state == "IsUnMapped", "the window hidden")
        self.assertIsNone(app.proc.poll())
        self.check_no_sanitizer_reports()

    def test_close_without_a_tray_quits(self):
        self.launch(with_tray=False)
        app = self.app
        self.button(0)
        app.wait_for_line("quit requested")
        self.assertEqual(app.proc.wait(timeout=60), 0)
        self.check_no_sanitizer_reports()


if __name__ == "__main__":
    unittest.main(verbosity=2)
