"""The tray under Xvfb: a status notifier watcher (a stand-in for the desktop panel) runs on the session bus; the
program registers its tray icon there; a right click (the item's ContextMenu method called over the bus) shows
"tray-menu" next to the click; moving the focus away hides it; the popup's quit stops the running gateway (the
stand-in gateway) and ends the program with status 0.

Runs the tray harness (tests/support/tray_harness_main.cpp): the real entry routine with pages of its own."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
BUILD = os.environ.get("TOVIK_BINARY_DIR", "")
HARNESS = os.path.join(BUILD, "tests", "tovik_tray_harness")
WATCHER = os.path.join(BUILD, "tests", "tovik_fake_sni_watcher")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child that ended but was not reaped yet counts as gone.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[-1].split()[0] != "Z"


class TrayMenu(unittest.TestCase):
    def setUp(self):
        self.watcher = tovik_e2e.Lines([WATCHER])
        self.watcher.wait_for("watcher ready")
        self.app = None
        self.gateway_pid = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        self.watcher.stop()
        # A failed run must not leave its gateway holding the port.
        if self.gateway_pid and pid_alive(self.gateway_pid):
            os.kill(self.gateway_pid, 9)

    def start_app(self, extra_env=None):
        # The agent core: a stand-in gateway run by a Python of its own ".venv".
        root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tovik-tray-core-{os.getpid()}")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, ".venv", "bin"))
        os.symlink(PYTHON, os.path.join(root, ".venv", "bin", "python"))
        shutil.copytree(os.path.join(FIXTURES, "fake_gateway", "vantor_cli"), os.path.join(root, "vantor_cli"))
        self.addCleanup(shutil.rmtree, root, True)
        self.core = root
        self.app = tovik_e2e.App(HARNESS, {"VANTOR_CORE_DIR": root, **(extra_env or {})})

    def seen(self, needle):
        """Waits for a line unless one went by already."""
        if not any(needle in line for line in self.app.output):
            self.app.wait_for_line(needle)

    def context_menu(self, x, y):
        subprocess.run(["gdbus", "call", "--session", "--dest", self.item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", str(x), str(y)],
                       check=True, capture_output=True)

    def test_right_click_focus_loss_and_quit(self):
        self.start_app()
        pid = self.app.pid
        self.item = self.watcher.wait_for("registered ").split()[1]
        self.assertEqual(self.item, f"org.kde.StatusNotifierItem-{pid}-1")
        self.assertEqual(self.watcher.wait_for("item "), "item main-tray tooltip Tovik - AI Assistant")
        self.seen("E2E tray page ready")
        self.seen("E2E main gateway:status running")
        with open(os.path.join(self.core, "launches.log")) as f:
            launches = f.read().split()
        gateway_pid = self.gateway_pid = int(launches[-1])
        self.assertTrue(pid_alive(gateway_pid))

        # A right click at the bottom-right corner: the popup turns left and sits 12 px above the bottom.
        self.context_menu(1900, 1060)
        self.app.wait_for_line("E2E tray-set-language en")
        windows = tovik_e2e.x_window_ids_of(pid)
        self.assertTrue(tovik_e2e.x_windows_of(pid)["tray-menu"])
        self.assertEqual(tovik_e2e.window_geometry(windows["tray-menu"]), (1500, 708, 400, 360))

        # The focus goes to the main window: the popup hides.
        subprocess.run(["xdotool", "windowfocus", "--sync", str(windows["main"])], check=True)
        self.app.wait_for_line("window hidden", "tray-menu")
        self.assertFalse(tovik_e2e.x_windows_of(pid)["tray-menu"])

        # Opened again elsewhere, then its quit clicked.
        self.context_menu(1000, 1060)
        self.app.wait_for_line("E2E tray-set-language en")
        self.assertEqual(tovik_e2e.window_geometry(windows["tray-menu"]), (1000, 708, 400, 360))
        subprocess.run(["xdotool", "mousemove", "--sync", "1200", "880", "click", "1"], check=True)
        self.app.wait_for_line("E2E tray quit clicked")
        self.app.wait_for_line("quit requested")
        self.app.wait_for_line("children stopped before quitting")
        self.assertEqual(self.app.proc.wait(timeout=60), 0)
        self.assertFalse(pid_alive(gateway_pid))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))

    def test_popup_at_scale_two(self):
        """At a scale of 2 the popup's geometry is worked out in the screen's own (physical) pixels and lands there:
        400 x 360 logical pixels are 800 x 720, turned left of the click and 12 px above the bottom, at every
        opening (the height read back at the second opening is the one the first set)."""
        self.start_app({"GDK_SCALE": "2"})
        pid = self.app.pid
        self.item = self.watcher.wait_for("registered ").split()[1]
        self.seen("E2E tray page ready")
        for opening in range(2):
            self.context_menu(1900, 1060)
            self.app.wait_for_line("E2E tray-set-language en")
            windows = tovik_e2e.x_window_ids_of(pid)
            seen = []
            try:
                tovik_e2e.wait_until(lambda: seen.append(tovik_e2e.window_geometry(windows["tray-menu"])) or
                                     seen[-1] == (1100, 348, 800, 720), f"the popup's place at opening {opening + 1}")
            except AssertionError:
                self.fail(f"opening {opening + 1}: the popup at {seen[-1]}, not at (1100, 348, 800, 720)")
            subprocess.run(["xdotool", "windowfocus", "--sync", str(windows["main"])], check=True)
            self.app.wait_for_line("window hidden", "tray-menu")


if __name__ == "__main__":
    unittest.main(verbosity=2)
