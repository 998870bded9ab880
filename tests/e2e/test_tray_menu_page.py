"""The real tray menu under Xvfb: the program with its own page, a status notifier watcher on the session bus
standing in for the desktop panel, and the language stored in "ui-settings.json" (Arabic) from an earlier run.

A right click near the right edge of the screen (the item's ContextMenu method called over the bus) shows the
popup in Arabic with its panel right against the click and its "Quick Actions" submenu opening on the left, in
place: the panel does not move when the submenu opens and closes. "Quit Tovik" ends the program with status 0. At
every opening the keyboard is on the first item, so that the same keys reach the same item each time.
The open menu is kept as a test artifact (<build>/test-artifacts/tray-menu-arabic-submenu-left.png)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
WATCHER = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_fake_sni_watcher")
IDENTIFIER = "com.norquil.vantor-tovik"
CLICK = (1900, 1060)


def fingerprint(text):
    """The page's name for a text it does not write out (e2e.ts fingerprint)."""
    return tovik_e2e.answer_line(text).split("answer ", 1)[1]


def geometry(wid, width=None, right=None):
    """The window's place and size; with width (and right), once the X server has it at that width (ending there):
    the popup's new size and place reach the server one after the other."""
    if width is not None:
        def there():
            g = geometry(wid)
            return g[2] == width and (right is None or g[0] + g[2] == right)
        tovik_e2e.wait_until(there, f"the popup {width} px wide" + (f" ending at {right}" if right else ""))
    return tovik_e2e.window_geometry(wid)


class TrayMenuPage(unittest.TestCase):
    def setUp(self):
        self.watcher = tovik_e2e.Lines([WATCHER])
        self.watcher.wait_for("watcher ready")
        self.root = tempfile.mkdtemp(prefix="tovik-tray-page-")
        env = tovik_e2e.sandbox_env(self.root)
        settings = os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER)
        os.makedirs(settings, mode=0o700)
        with open(os.path.join(settings, "ui-settings.json"), "w") as f:
            json.dump({"language": "ar"}, f)
        # No agent core: nothing but the program runs.
        env["VANTOR_CORE_DIR"] = os.path.join(self.root, "no-core")
        self.app = tovik_e2e.App(BINARY, env=env)

    def tearDown(self):
        self.app.stop()
        self.watcher.stop()
        import shutil
        shutil.rmtree(self.root, ignore_errors=True)

    def seen(self, needle):
        """Waits for a line unless one went by already."""
        if not any(needle in line for line in self.app.output):
            self.app.wait_for_line(needle)

    def sized(self, state):
        """Waits for the page's size request in a state ("ar left open"), then for where its items are; answers
        {id: (x, y)} in the popup's coordinates. The main window is on the screen: "Hide Tovik" is offered, "Show
        Tovik" is not."""
        self.app.wait_for_line("E2E tray-menu sized " + state)
        mark = len(self.app.output)
        at = {}
        for item in ("tray-hide", "tray-quick-actions") + (
                ("tray-open-chat", "tray-open-settings") if " open" in state else ()) + ("tray-quit",):
            words = self.app.wait_for_line("E2E at " + item + " ").split()
            at[item] = (int(words[-2]), int(words[-1]))
        self.assertFalse([line for line in self.app.output[mark:] if "E2E at tray-show " in line])
        return at

    def open_menu(self, item):
        subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", str(CLICK[0]), str(CLICK[1])],
                       check=True, capture_output=True)

    def seen_since(self, mark, needle):
        """Waits for a line holding needle unless one came after the output's index mark."""
        if not any(needle in line for line in self.app.output[mark:]):
            self.app.wait_for_line(needle)

    def tooltip_becomes(self, line):
        """Waits until the watcher reads the icon's tooltip as line ("item main-tray tooltip <title>")."""
        while self.watcher.wait_for("item main-tray tooltip ") != line:
            pass

    def test_the_same_keys_reach_the_same_item_at_every_opening(self):
        """Opened three times, each time left differently (on "Quit Tovik", in the open submenu, hidden by Escape):
        the keyboard is on the first item ("Hide Tovik", the main window being on the screen) and Down then Return
        opens "Quick Actions", the first item's neighbour, with its first item holding the keyboard; nothing runs and
        the program goes on. The icon has no tooltip while the menu is open, and has it again once the menu is
        hidden."""
        pid = self.app.pid
        # The pointer away from where the menu opens (an earlier case of this file may have left it there): only the
        # keyboard moves in the menu.
        tovik_e2e.xdotool("mousemove", "--sync", 10, 10)
        item = self.watcher.wait_for("registered ").split()[1]
        tooltip = self.watcher.wait_for("item main-tray tooltip ")
        self.assertNotEqual(tooltip, "item main-tray tooltip ")
        self.app.wait_for_line("E2E tray-menu sized en right closed")
        for opening in range(3):
            mark = len(self.app.output)
            self.open_menu(item)
            self.sized("ar left closed 244x")
            self.seen_since(mark, "E2E focus tray-hide")
            self.tooltip_becomes("item main-tray tooltip ")
            tovik_e2e.keys("Down", "Return")
            self.app.wait_for_line("E2E focus tray-quick-actions")
            self.sized("ar left open 400x")
            self.seen_since(mark, "E2E focus tray-open-chat")
            if opening == 0:
                # Out of the submenu (it opens on the left: Right leaves it) and down to "Quit Tovik".
                tovik_e2e.keys("Right", "Down")
                self.app.wait_for_line("E2E focus tray-quit")
            # The second opening is left in the open submenu, the third on its first item.
            tovik_e2e.keys("Escape")
            self.app.wait_for_line("window hidden", "tray-menu")
            self.tooltip_becomes(tooltip)
        self.app.drain()
        self.assertFalse([line for line in self.app.output if "quit requested" in line])
        self.assertIsNone(self.app.proc.poll())
        self.assertTrue(tovik_e2e.x_windows_of(pid)["main"])

    def test_arabic_menu_with_its_submenu_on_the_left_then_quit(self):
        pid = self.app.pid
        item = self.watcher.wait_for("registered ").split()[1]
        self.watcher.wait_for("item main-tray")
        self.app.wait_for_line("E2E tray-menu sized en right closed")  # the page is ready before the first opening

        subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", str(CLICK[0]), str(CLICK[1])],
                       check=True, capture_output=True)
        closed = self.sized("ar left closed 244x")
        self.seen("E2E tray-menu quit-label " + fingerprint("إنهاء Tovik"))
        popup = tovik_e2e.x_window_ids_of(pid)["tray-menu"]
        self.assertTrue(tovik_e2e.x_windows_of(pid)["tray-menu"])
        x, y, width, height = geometry(popup, 244, CLICK[0])
        # Turned left: the popup ends at the click and sits 12 px above the bottom of the screen.
        self.assertEqual((x + width, width), (CLICK[0], 244))
        self.assertEqual(y + height, 1080 - 12)

        # The pointer on "Quick Actions" opens the submenu, to the left of the panel, which stays where it was.
        qx, qy = closed["tray-quick-actions"]
        tovik_e2e.xdotool("mousemove", "--sync", x + qx, y + qy)
        opened = self.sized("ar left open 400x")
        ox, oy, owidth, _ = geometry(popup, 400, CLICK[0])
        self.assertEqual((ox + owidth, owidth), (CLICK[0], 400))
        self.assertEqual(ox + opened["tray-quick-actions"][0], x + qx)
        self.assertLess(opened["tray-open-chat"][0], opened["tray-quick-actions"][0] - 122)
        self.assertLess(opened["tray-open-settings"][0], opened["tray-quick-actions"][0] - 122)
        frames = tovik_e2e.Frames(popup)
        tovik_e2e.wait_until(frames.settled, "the open menu painted and still")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("tray-menu-arabic-submenu-left.png"))

        # On to "Quit Tovik": the submenu closes, and the click ends the program.
        quit_x, quit_y = opened["tray-quit"]
        tovik_e2e.xdotool("mousemove", "--sync", ox + quit_x, oy + quit_y)
        closed = self.sized("ar left closed 244x")
        x, y, _, _ = geometry(popup, 244, CLICK[0])
        quit_x, quit_y = closed["tray-quit"]
        tovik_e2e.xdotool("mousemove", "--sync", x + quit_x, y + quit_y, "click", 1)
        self.app.wait_for_line("quit requested")
        self.assertEqual(self.app.proc.wait(timeout=60), 0)
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))

    def test_submenu_kept_while_the_pointer_travels_to_it_and_rests(self):
        """From the right end of "Quick Actions" down and to the left in small steps, across "Quit Tovik", to
        "Open Settings"; there the pointer rests longer than the menu's pause, then clicks: the settings open in the
        main window. The menu opens under the resting pointer (the keyboard focus, which follows the pointer while no
        window has taken it, goes to the popup, away and back as it is shown), and stays open."""
        item = self.watcher.wait_for("registered ").split()[1]
        self.watcher.wait_for("item main-tray")
        self.app.wait_for_line("E2E tray-menu sized en right closed")
        # Where the popup's last item ("Quit Tovik") will be: the popup ends at the click, 12 px above the bottom.
        tovik_e2e.xdotool("mousemove", "--sync", CLICK[0] - 122, CLICK[1] - 12)
        subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", str(CLICK[0]), str(CLICK[1])],
                       check=True, capture_output=True)
        closed = self.sized("ar left closed 244x")
        popup = tovik_e2e.x_window_ids_of(self.app.pid)["tray-menu"]
        x, y, _, _ = geometry(popup, 244, CLICK[0])
        qx, qy = closed["tray-quick-actions"]
        tovik_e2e.xdotool("mousemove", "--sync", x + qx + 100, y + qy)
        opened = self.sized("ar left open 400x")
        opened_at = len(self.app.output)
        x, y, _, _ = geometry(popup, 400, CLICK[0])
        start = (x + opened["tray-quick-actions"][0] + 100, y + opened["tray-quick-actions"][1])
        end = (x + opened["tray-open-settings"][0], y + opened["tray-open-settings"][1] + 12)
        quit_x, quit_y = x + opened["tray-quit"][0], y + opened["tray-quit"][1]
        steps = max(abs(end[0] - start[0]), abs(end[1] - start[1])) // 6
        path = [(round(start[0] + (end[0] - start[0]) * i / steps), round(start[1] + (end[1] - start[1]) * i / steps))
                for i in range(1, steps + 1)]
        self.assertTrue(any(abs(px - quit_x) < 110 and abs(py - quit_y) < 14 for px, py in path),
                        "the way crosses Quit Tovik")
        # One xdotool for the whole way: a program started for each step can take longer than the menu's pause on a
        # busy machine, and the pointer would seem to rest on "Quit Tovik".
        tovik_e2e.xdotool(*[arg for px, py in path for arg in ("mousemove", "--sync", px, py)])
        # The pointer rests on the item (longer than the menu waits before it closes a submenu left behind).
        time.sleep(0.6)
        self.app.drain()
        self.assertFalse([line for line in self.app.output[opened_at:] if "E2E tray-menu sized ar left closed" in line],
                         "the submenu stayed open")
        tovik_e2e.xdotool("click", 1)
        self.app.wait_for_line("E2E screen settings")


if __name__ == "__main__":
    unittest.main(verbosity=2)
