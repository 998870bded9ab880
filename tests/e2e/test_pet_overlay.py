"""The pet overlay under Xvfb: the main page opens the overlay, which shows; a click on it reaches its page; once the
page switched click-through on, a click at the same point reaches the window beneath; and a second X client reads
the text that the main page copied.

Runs the pet harness (tests/support/pet_harness_main.cpp): the real entry routine with pages of its own."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
BUILD = os.environ.get("TOVIK_BINARY_DIR", "")
HARNESS = os.path.join(BUILD, "tests", "tovik_pet_harness")
READER = os.path.join(BUILD, "tests", "tovik_clipboard_reader")


class PetOverlay(unittest.TestCase):
    def setUp(self):
        self.app = tovik_e2e.App(HARNESS)

    def tearDown(self):
        self.app.stop()

    def seen(self, needle):
        """Waits for a line unless one went by already."""
        if not any(needle in line for line in self.app.output):
            self.app.wait_for_line(needle)

    def test_open_click_through_and_clipboard(self):
        pid = self.app.pid
        self.seen("E2E clipboard written")
        self.seen("E2E pet opened")
        self.seen("E2E pet page ready")
        windows = tovik_e2e.x_window_ids_of(pid)
        self.assertTrue(tovik_e2e.x_windows_of(pid)["pet-overlay"])
        focus = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(int(focus), windows["pet-overlay"])

        # The main window lies under the overlay; the overlay is on top.
        x, y, w, h = tovik_e2e.window_geometry(windows["pet-overlay"])
        self.assertEqual((w, h), (260, 300))
        tovik_e2e.xdotool("windowmove", "--sync", windows["main"], max(x - 100, 0), max(y - 100, 0))
        cx, cy = x + w // 2, y + h // 2

        tovik_e2e.xdotool("mousemove", "--sync", cx, cy, "click", 1)
        self.app.wait_for_line("E2E pet clicked")
        self.app.wait_for_line("E2E click-through on")

        tovik_e2e.xdotool("mousemove", "--sync", cx + 1, cy + 1, "click", 1)
        self.app.wait_for_line("E2E main clicked")
        self.assertEqual(sum("E2E pet clicked" in line for line in self.app.output), 1)

        reader = subprocess.run([READER], capture_output=True, encoding="utf-8", timeout=tovik_e2e.PATIENCE,
                                env=self.app.env)
        self.assertEqual(reader.stdout.strip(), "clipboard pet clipboard ✓",
                         f"reader exit {reader.returncode}: {reader.stderr}")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
