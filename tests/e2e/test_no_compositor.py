"""The transparent windows (the pet and the tray menu) on a screen that nothing composites: Xvfb alone. Each window
is cut to what its page shows, drawn opaque: a capture of the window shows, inside the shape it is cut to, the pet or
the menu and no black, and the shape leaves out what the page does not draw. A compositing manager started while
the program runs makes the windows whole again; once it ends, they are cut again.

The program runs with its own page and no agent core; the tray menu is opened by a right click that a status
notifier watcher on the session bus hands over (the item's ContextMenu method), as a desktop panel does."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
WATCHER = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_fake_sni_watcher")
PET_SKIN = (0xF0, 0xA3, 0x5E)
BLACK = (0, 0, 0)
CLICK = (1900, 1060)


def cut(wid):
    """Whether the window is cut to a region smaller than itself."""
    return tovik_e2e.bounding_rectangles(wid) != [(0, 0, *tovik_e2e.window_geometry(wid)[2:])]


class NoCompositor(unittest.TestCase):
    def setUp(self):
        self.watcher = tovik_e2e.Lines([WATCHER])
        self.watcher.wait_for("watcher ready")
        self.root = tempfile.mkdtemp(prefix="tovik-no-compositor-")
        env = tovik_e2e.sandbox_env(self.root)
        env["VANTOR_CORE_DIR"] = os.path.join(self.root, "no-core")
        self.app = tovik_e2e.App(BINARY, env=env)
        self.compositor = None

    def tearDown(self):
        self.app.stop()
        self.watcher.stop()
        if self.compositor and self.compositor.poll() is None:
            self.compositor.kill()
            self.compositor.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def seen(self, *needles):
        """Waits for a line unless one went by already."""
        if not any(all(n in line for n in needles) for line in self.app.output):
            self.app.wait_for_line(*needles)

    def painted(self, wid, what):
        """The colours the window shows inside its shape once it has stopped changing, and the part of its area
        that the shape covers; no shown pixel is black."""
        frames = tovik_e2e.Frames(wid, mostly_empty=True)
        tovik_e2e.wait_until(frames.settled, f"{what} painted and still")
        colours, covered = tovik_e2e.shown_colours(wid)
        tovik_e2e.screenshot(tovik_e2e.artifact_path(f"no-compositor-{what.replace(' ', '-')}.png"), wid)
        self.assertEqual(colours.get(BLACK, 0), 0, f"{what}: {colours.get(BLACK, 0)} black pixels")
        return colours, covered

    def test_pet_and_tray_menu_cut_to_their_pages_and_whole_once_composited(self):
        app = self.app
        pid = app.pid
        self.seen("screen composited", "false")
        item = self.watcher.wait_for("registered ").split()[1]
        self.seen("E2E tray-menu sized en right closed")

        # The pet, opened from the settings screen.
        self.seen("E2E screen chat")
        tovik_e2e.click(tovik_e2e.x_window_ids_of(pid)["main"], 640, 740)
        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.keys("alt+p")
        app.wait_for_line("E2E pet-setting shown")
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(pid).get("pet-overlay"), "the pet on screen")
        pet = tovik_e2e.x_window_ids_of(pid)["pet-overlay"]
        tovik_e2e.wait_until(lambda: cut(pet), "the pet's window cut to the pet")
        colours, covered = self.painted(pet, "pet")
        self.assertLess(covered, 0.6, "the desktop shows around the pet")
        self.assertGreater(colours.get(PET_SKIN, 0), 1000, "the pet is drawn")

        # The tray menu with its submenu open: the desktop shows above the submenu, where the window is cut away.
        subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", str(CLICK[0]), str(CLICK[1])],
                       check=True, capture_output=True)
        app.wait_for_line("E2E tray-menu sized en left closed 244x")
        qx, qy = map(int, app.wait_for_line("E2E at tray-quick-actions ").split()[-2:])
        popup = tovik_e2e.x_window_ids_of(pid)["tray-menu"]
        x, y, _, _ = tovik_e2e.window_geometry(popup)
        tovik_e2e.xdotool("mousemove", "--sync", x + qx, y + qy)
        app.wait_for_line("E2E tray-menu sized en left open 400x")
        tovik_e2e.wait_until(lambda: cut(popup) and tovik_e2e.window_geometry(popup)[2] == 400,
                             "the menu's window cut to the panel and the submenu")
        _, covered = self.painted(popup, "tray menu")
        self.assertLess(covered, 0.9, "the desktop shows above the submenu")

        # A compositing manager starts: the windows are whole again, their transparency drawn by it.
        self.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app.wait_for_line("screen composited", "true")
        tovik_e2e.wait_until(lambda: not cut(popup) and not cut(pet),
                             "both windows whole")
        # It ends: cut again, and still nothing black.
        self.compositor.terminate()
        self.compositor.wait()
        app.wait_for_line("screen composited", "false")
        tovik_e2e.wait_until(lambda: cut(popup) and cut(pet), "both windows cut again")
        self.painted(popup, "tray menu again")
        self.painted(pet, "pet again")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
