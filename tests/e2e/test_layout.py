"""The main window's screens in the real program, under a real window manager (openbox, started for this test), with
no agent core anywhere it looks, at 1280x760 and at 1920x1080: on every screen (the chat, the images, the agents,
the sales agent, the settings, each reached with its access key as a user would) the account's, the agent's and
the gateway's status are inside the window without any scrolling. Each screen is kept as a test artifact
(<build>/test-artifacts/layout-<width>x<height>-<screen>.png)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")

SIZES = ((1280, 760), (1920, 1080))
# Each screen and the access key that shows it.
SCREENS = (("chat", "alt+c"), ("images", "alt+i"), ("agents", "alt+g"), ("sales-agent", "alt+l"),
           ("settings", "alt+t"))
STATUS = ("auth-user", "acp-status", "gateway-status")
TITLE_BAR = 36  # the page's own title bar


class Layout(unittest.TestCase):
    def setUp(self):
        tovik_e2e.window_manager(self)
        tovik_e2e.start_without_core(self, BINARY, "tovik-layout")

    def show(self, screen, key):
        """Shows the screen with its access key (from another screen, so that the page says where the status is)."""
        tovik_e2e.keys("alt+i" if screen == "chat" else "alt+c")
        tovik_e2e.keys(key)
        self.app.wait_for_line(f"E2E screen {screen}")

    def test_status_in_view_on_every_screen(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        tovik_e2e.wait_until(lambda: "main" in tovik_e2e.x_window_ids_of(app.proc.pid), "the main window")
        main = tovik_e2e.x_window_ids_of(app.proc.pid)["main"]
        for width, height in SIZES:
            subprocess.run(["xdotool", "windowsize", "--sync", str(main), str(width), str(height)], check=True)
            tovik_e2e.wait_until(lambda: tovik_e2e.window_size(main) == (width, height),
                                 f"the window at {width}x{height}")
            tovik_e2e.click(main, width // 2, TITLE_BAR // 2)  # the window takes the keyboard
            for screen, key in SCREENS:
                self.show(screen, key)
                tovik_e2e.wait_until(tovik_e2e.Frames(main, mostly_empty=True).settled,
                                     f"the {screen} screen painted and still")
                # Shown again once painted: the places of the laid-out page.
                self.show(screen, key)
                for element in STATUS:
                    line = app.wait_for_line(f"E2E at {element} ")
                    x, y = (int(v) for v in line.split(f"E2E at {element} ")[1].split()[:2])
                    self.assertTrue(0 <= x < width and TITLE_BAR <= y < height,
                                    f"{element} at {x},{y} is outside the {width}x{height} window on {screen}")
                tovik_e2e.screenshot(tovik_e2e.artifact_path(f"layout-{width}x{height}-{screen}.png"), main)


if __name__ == "__main__":
    unittest.main()
