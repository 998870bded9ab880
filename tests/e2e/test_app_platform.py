"""The page calls app_platform through the bridge, and only "main" is visible after start."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")


class AppPlatformThroughTheBridge(unittest.TestCase):
    def setUp(self):
        self.app = tovik_e2e.App(BINARY)

    def tearDown(self):
        self.app.stop()

    def test_page_gets_the_platform_and_only_main_is_visible(self):
        # Each of the three pages asks once; they load in any order.
        paths = set()
        while len(paths) < 3:
            line = self.app.wait_for_line("CONSOLE LOG app_platform: ")
            paths.add(line.rsplit("(", 1)[1].rstrip(")"))
        self.assertEqual(paths, {"/index.html", "/tray-menu", "/pet-overlay"})
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))
        # The views are made with the properties WebKit takes: a related view has no web context of its own.
        self.assertFalse([line for line in self.app.output if "property can't be set" in line])
        windows = tovik_e2e.x_windows_of(self.app.pid)
        visible = sorted(label for label, mapped in windows.items() if mapped)
        self.assertEqual(visible, ["main"])
        self.assertIsNone(self.app.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
