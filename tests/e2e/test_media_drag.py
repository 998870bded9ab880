"""Dragging the sales agent's media out of the window, under Xvfb: the media server fixture serves a file on the
sales agent's address (127.0.0.2:39100); the page caches it and, while the left button is held on it, asks for the
drag; a GTK drop target (tests/support/drop_target_main.cpp), driven by xdotool, takes the drop.

Runs the media drag harness (tests/support/media_drag_harness_main.cpp): the real entry routine, the real media
commands and the GTK shell's file drag, with a page of its own."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import unquote, urlsplit

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
BUILD = os.environ.get("TOVIK_BINARY_DIR", "")
HARNESS = os.path.join(BUILD, "tests", "tovik_media_drag_harness")
DROP_TARGET = os.path.join(BUILD, "tests", "tovik_drop_target")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")
MEDIA_PATH = "/api/messages/7/media"
MEDIA_BODY = "%PDF-1.4 quarterly figures\n" * 64
# A name of 90 CJK characters: 274 bytes with its extension, more than a file name may hold; the cached file keeps
# the first 83 and the extension (253 bytes).
MEDIA_NAME = "\u5b63\u5ea6\u5831\u544a" * 22 + "\u5b63\u5ea6" + ".pdf"
CACHED_NAME = MEDIA_NAME[:83] + ".pdf"
# The drop target's top-left corner: the screen's bottom-right, clear of the centred main window.
TARGET_X, TARGET_Y = 1700, 860


class MediaDragOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([PYTHON, os.path.join(FIXTURES, "media_server.py")], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert json.loads(cls.server.stdout.readline())["port"] == 39100
        cls.server.stdin.write(json.dumps({"op": "route", "path": MEDIA_PATH, "body": MEDIA_BODY}) + "\n")
        cls.server.stdin.flush()
        assert json.loads(cls.server.stdout.readline()) == {"ok": True}

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()

    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="tovik-e2e-media-")
        self.outside = os.path.join(self.files, "elsewhere.pdf")
        with open(self.outside, "w") as f:
            f.write("not cached")
        self.target = tovik_e2e.App(DROP_TARGET, args=[str(TARGET_X), str(TARGET_Y)])
        self.target.wait_for_line("drop-target ready")
        self.app = tovik_e2e.App(HARNESS, extra_env={
            "TOVIK_E2E_MEDIA_URL": "http://127.0.0.2:39100" + MEDIA_PATH,
            "TOVIK_E2E_MEDIA_NAME": MEDIA_NAME,
            "TOVIK_E2E_OUTSIDE_FILE": self.outside,
        })

    def tearDown(self):
        tovik_e2e.xdotool("mouseup", 1)
        self.app.stop()
        self.target.stop()
        shutil.rmtree(self.files, ignore_errors=True)

    def press_on_main(self):
        """Holds the left button down in the middle of "main" until the page has seen the press."""
        main = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(main)], capture_output=True,
                                  text=True, check=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        x, y = int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
        self.assertLess(x + 20, TARGET_X)
        tovik_e2e.xdotool("mousemove", x, y)
        tovik_e2e.xdotool("mousedown", 1)
        self.app.wait_for_line("E2E pressed")
        return x, y

    def drag_onto_target(self, x, y):
        """Moves the held pointer from (x, y) onto the drop target, as a hand would, until the target sees the drag
        over it."""
        to_x, to_y = TARGET_X + 100, TARGET_Y + 100
        for step in range(1, 21):
            tovik_e2e.xdotool("mousemove", x + (to_x - x) * step // 20, y + (to_y - y) * step // 20)
            time.sleep(0.03)
        # The drag begins once the main thread has run the command's task: moves over the target after that
        # bring it in.
        for attempt in range(100):
            tovik_e2e.xdotool("mousemove", to_x + (attempt % 2) * 6, to_y)
            try:
                self.target.wait_for_line("drop-target enter", timeout=0.2)
                return
            except AssertionError:
                continue
        self.fail("the drag never reached the drop target")

    def test_drags_that_must_not_begin(self):
        app = self.app
        cached = app.wait_for_line("E2E cached ").split("E2E cached ", 1)[1]
        run_folder = os.path.dirname(os.path.dirname(cached))
        self.assertEqual(os.path.dirname(run_folder),
                         os.path.join(app.env["XDG_CACHE_HOME"], "vantor-tovik", "media-drag"))
        with open(cached) as f:
            self.assertEqual(f.read(), MEDIA_BODY)
        self.assertEqual(os.path.basename(cached), CACHED_NAME)
        self.assertLessEqual(len(os.fsencode(os.path.basename(cached))), 255)
        app.wait_for_line("E2E outside error invalid_cached_file")
        app.wait_for_line("E2E run folder error invalid_cached_file")
        # No button is down when the command's task runs: no drag, "cancelled".
        app.wait_for_line('E2E button up ok "cancelled"')
        app.wait_for_line("E2E ready")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))

    def test_a_drop_delivers_the_file_and_escape_cancels(self):
        app = self.app
        cached = app.wait_for_line("E2E cached ").split("E2E cached ", 1)[1]
        app.wait_for_line("E2E ready")

        x, y = self.press_on_main()
        self.drag_onto_target(x, y)
        time.sleep(0.2)  # the target's answer to the last move reaches the source
        tovik_e2e.xdotool("mouseup", 1)
        dropped = self.target.wait_for_line("drop-target dropped ").split("drop-target dropped ", 1)[1].split()
        self.assertEqual(len(dropped), 1)
        self.assertEqual(urlsplit(dropped[0]).scheme, "file")
        self.assertEqual(unquote(urlsplit(dropped[0]).path), os.path.realpath(cached))
        app.wait_for_line('E2E drag ok "dropped"')
        # The cached file stays where it was: the drop takes a copy.
        self.assertTrue(os.path.isfile(cached))

        x, y = self.press_on_main()
        self.drag_onto_target(x, y)
        tovik_e2e.xdotool("key", "Escape")
        app.wait_for_line('E2E drag ok "cancelled"')
        tovik_e2e.xdotool("mouseup", 1)
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main()
