"""The main window on the desktop, in the real program under a real window manager (openbox, started for each case):
it is resized from its bottom-right corner (it has no frame of the desktop's, so the grips are the program's own);
it comes up filling the work area of a small screen with a panel (at every start), and inside the screen at twice
the scale; a picture that another program copied is pasted with Ctrl+V on Images and joins the image list, and so
does a picture file copied in a file manager (a list of files on the clipboard); and a start and a quit print no
warning of the toolkit's, with an icon in a notification area of the XEmbed kind (the toolkit's own status icon)
and without one.

The first case quits through the icon's menu, the others through the title bar's close button (no icon: closing
quits); each reads everything the program printed."""
import json
import os
import re
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import tovik_e2e  # noqa: E402
import with_display  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
DESK = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_desk_fixture")

BAR_Y = 18  # the middle of the page's 36-pixel title bar, in the page's pixels
BUTTON_WIDTH = 46  # the bar's buttons, right-aligned: minimise, maximise, close
TOOLKIT_WARNING = re.compile(r"\b(Gtk|Gdk|GLib|GLib-GObject|GdkPixbuf)-(CRITICAL|WARNING)\b")


def main_window(pid):
    return tovik_e2e.x_window_ids_of(pid).get("main")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is no PNG file")
    return struct.unpack(">II", head[16:24])


def write_png(path, width, height):
    """A plain PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x33\x66\xcc" * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class DesktopWindow(unittest.TestCase):
    def launch(self, scale=1, window_manager=True):
        """Starts openbox (unless the case did) and the program (with no agent core), and waits until the main window
        is on screen."""
        if window_manager:
            tovik_e2e.window_manager(self)
        env = {"GDK_SCALE": str(scale)} if scale != 1 else {}
        root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tovik-window-{os.getpid()}")
        os.makedirs(os.path.join(root, "project"), exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        self.app = tovik_e2e.App(BINARY, {"VANTOR_TOVIK_PROJECT_ROOT": os.path.join(root, "project"), **env})
        self.addCleanup(self.app.stop)
        self.scale = scale
        self.app.wait_for_line("E2E agent idle")
        tovik_e2e.wait_until(lambda: main_window(self.app.pid), "the main window")
        self.wid = main_window(self.app.pid)
        tovik_e2e.wait_until(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", str(self.wid)],
                                                                    capture_output=True, text=True).stdout,
                             "the main window on screen")
        tovik_e2e.wait_until(tovik_e2e.Frames(self.wid).settled, "the page's first screen painted")

    def geometry(self):
        return tovik_e2e.window_geometry(self.wid)

    def settle(self, done, what):
        seen = [None]

        def check():
            seen[0] = self.geometry()
            return done(*seen[0])

        try:
            tovik_e2e.wait_until(check, what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the window (x, y, width, height): {seen[0]}") from None
        return seen[0]

    def quit_by_close_button(self):
        _, _, width, _ = self.geometry()
        s = self.scale
        tovik_e2e.xdotool("mousemove", "--window", self.wid, width - BUTTON_WIDTH * s // 2, BAR_Y * s, "click", 1)

    def quit_from_tray(self, tray):
        """A right click on the icon opens the program's menu next to it; its "Quit Tovik" ends the program."""
        icon = [int(v) for v in tray.wait_for("tray icon at ").split()[-2:]]
        tovik_e2e.xdotool("mousemove", "--sync", *icon, "click", 3)
        self.app.wait_for_line("E2E tray-menu sized ", " closed 244x")
        quit_at = [int(v) for v in self.app.wait_for_line("E2E at tray-quit ").split()[-2:]]
        popup = tovik_e2e.x_window_ids_of(self.app.pid)["tray-menu"]
        tovik_e2e.wait_until(lambda: tovik_e2e.window_geometry(popup)[2] == 244, "the menu at its closed width")
        x, y, _, _ = tovik_e2e.window_geometry(popup)
        tovik_e2e.xdotool("mousemove", "--sync", x + quit_at[0], y + quit_at[1], "click", 1)

    def check_quit_output(self):
        """Waits for the program to end with status 0 and checks that nothing it printed is a toolkit warning."""
        self.app.wait_for_line("quit requested")
        self.assertEqual(self.app.proc.wait(timeout=120), 0)
        # Every line up to the end of the output (its web processes end with it) goes into output.
        try:
            self.app.wait_for_line("\0never printed\0", timeout=60)
        except AssertionError:
            pass
        # The web process is the engine's own: what it prints is not this program's toolkit use.
        warnings = [line for line in self.app.output
                    if TOOLKIT_WARNING.search(line) and not line.startswith("(WebKitWebProcess:")]
        self.assertEqual(warnings, [])
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))

    def test_corner_resize_a_pasted_picture_and_the_tray(self):
        tray = tovik_e2e.Lines([DESK, "tray"])
        self.addCleanup(tray.stop)
        tray.wait_for("tray ready")
        self.launch()
        app = self.app
        tray.wait_for("tray docked")

        # Press inside the bottom-right corner, move a little until the window manager's resize follows the pointer,
        # then on to (+200, +100) from the press, and let go.
        x, y, width, height = self.geometry()
        press = (x + width - 3, y + height - 3)
        tovik_e2e.xdotool("mousemove", "--sync", *press, "mousedown", 1)
        nudge = [0]

        def follows():
            nudge[0] = 1 - nudge[0]
            tovik_e2e.xdotool("mousemove", press[0] + 10 + nudge[0], press[1] + 10)
            return self.geometry()[2] != width

        tovik_e2e.wait_until(follows, "the window resizing with the pointer")
        tovik_e2e.xdotool("mousemove", "--sync", press[0] + 200, press[1] + 100, "mouseup", 1)
        grown = self.settle(lambda gx, gy, w, h: (w, h) == (width + 200, height + 100),
                            "the window grown by 200 x 100")
        self.assertEqual(grown[:2], (x, y))

        # A picture copied by another program, pasted on Images.
        image = tovik_e2e.Lines([DESK, "image", "24", "16"])
        self.addCleanup(image.stop)
        image.wait_for("clipboard ready")
        tovik_e2e.keys("alt+i")
        app.wait_for_line("E2E screen images")
        app.wait_for_focus("images-library")  # shown, the library takes the keyboard
        tovik_e2e.keys("ctrl+v")

        def listed():
            for folder, _, files in os.walk(app.root):
                if "images.json" in files:
                    with open(os.path.join(folder, "images.json")) as f:
                        return json.load(f).get("images") or None
            return None

        tovik_e2e.wait_until(listed, "the pasted picture in the image list")
        [entry] = listed()
        self.assertRegex(entry["name"], r"^Pasted picture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$")
        self.assertEqual(png_size(entry["path"]), (24, 16))
        self.quit_from_tray(tray)
        self.check_quit_output()

    def images_listed(self):
        for folder, _, files in os.walk(self.app.root):
            if "images.json" in files:
                with open(os.path.join(folder, "images.json")) as f:
                    return json.load(f).get("images") or None
        return None

    def test_a_picture_file_copied_as_a_file_list_and_pasted_on_images(self):
        self.launch()
        app = self.app
        folder = os.path.join(app.root, "copied from")
        os.makedirs(folder, exist_ok=True)
        picture = os.path.join(folder, "a blue tile.png")
        write_png(picture, 12, 8)
        files = tovik_e2e.Lines([DESK, "files", picture])
        self.addCleanup(files.stop)
        files.wait_for("clipboard ready")
        tovik_e2e.keys("alt+i")
        app.wait_for_line("E2E screen images")
        app.wait_for_focus("images-library")
        tovik_e2e.keys("ctrl+v")
        # The engine names the list in the paste but gives its addresses empty: the page has the native side read it.
        app.wait_for_line("E2E images-paste ")
        tovik_e2e.wait_until(self.images_listed, "the pasted picture file in the image list", timeout=60)
        [entry] = self.images_listed()
        self.assertEqual(entry["name"], "a blue tile.png")
        self.assertEqual(png_size(entry["path"]), (12, 8))
        self.assertNotEqual(entry["path"], picture)
        self.quit_by_close_button()
        self.check_quit_output()

    def test_inside_the_work_area_of_a_small_screen_with_a_panel(self):
        server, display = with_display.start_server("1280x760")
        self.addCleanup(with_display.stop_server, server)
        self.addCleanup(os.environ.__setitem__, "DISPLAY", os.environ["DISPLAY"])
        os.environ["DISPLAY"] = display
        tovik_e2e.window_manager(self)
        panel = tovik_e2e.Lines([DESK, "panel", "32"])
        self.addCleanup(panel.stop)
        panel.wait_for("panel ready")
        tovik_e2e.wait_until(lambda: "= 0, 0, 1280, 728" in subprocess.run(
            ["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout, "the panel's work area")
        # The window (1280 x 760 as configured) fills the work area, no shorter by the frame the desktop would have
        # given it: a window shown before its frame was taken off came up the frame's title bar short in about half
        # of the starts, so it is started three times.
        for start in range(3):
            self.launch(window_manager=False)
            self.settle(lambda x, y, w, h: (x, y, w, h) == (0, 0, 1280, 728),
                        f"start {start + 1}: the window filling the work area (0, 0, 1280, 728)")
            self.quit_by_close_button()
            self.check_quit_output()

    def test_inside_the_screen_at_twice_the_scale(self):
        self.launch(scale=2)
        self.settle(lambda x, y, w, h: x >= 0 and y >= 0 and x + w <= 1920 and y + h <= 1080,
                    "the window inside the 1920x1080 screen")
        self.quit_by_close_button()
        self.check_quit_output()


if __name__ == "__main__":
    unittest.main(verbosity=2)
