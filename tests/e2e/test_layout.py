"""The main window's screens in the real program, under a real window manager (openbox, started for this test).

With no agent core anywhere it looks, at 1280x760 and at 1920x1080: on every screen (the chat, the images, the
agents, the sales agent, the settings, each reached with its access key as a user would) the account's, the agent's
and the gateway's status are inside the window without any scrolling. Each screen is kept as a test artifact
(<build>/test-artifacts/layout-<width>x<height>-<screen>.png).

With every status failing, on a 1280x760 screen with a 32-pixel panel along its bottom and again at twice the scale
(GDK_SCALE=2) on a 1920x1080 one with the same panel: the agent's and the gateway's starts fail (an agent core
without their Python modules), the sales agent has no folder, the user presses "Open the log folder" on a desktop
without a file manager, checks for updates offline, saves the Composio server without an address, presses Connect
without a web browser and opens the sales agent's data folder without a file manager. Every navigation entry then
lies inside the window, and each failure sentence is shown whole: its element's text is the sentence and does not
overflow its box, which lies across the window's width. The page says the rectangles in "E2E nav-box" and "E2E
failure-box" lines. Each screen is kept as failing-<case>-<screen>.png."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import tovik_e2e  # noqa: E402
import with_display  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
DESK = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_desk_fixture")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")

SIZES = ((1280, 760), (1920, 1080))
# Each screen and the access key that shows it.
SCREENS = (("chat", "alt+c"), ("images", "alt+i"), ("agents", "alt+g"), ("sales-agent", "alt+l"),
           ("settings", "alt+t"))
STATUS = ("auth-user", "acp-status", "gateway-status")
NAVIGATION = tuple("screen-" + screen for screen, _ in SCREENS)
TITLE_BAR = 36  # the page's own title bar
PANEL = 32  # the desktop panel along the screen's bottom
REACHED = "could not be reached: check that this computer is online (and its proxy settings), then try again."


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
        tovik_e2e.wait_until(lambda: "main" in tovik_e2e.x_window_ids_of(app.pid), "the main window")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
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


def boxes(app, kind):
    """The latest "E2E <kind> <id> <left> <top> <right> <bottom> <fits|overflows> <w>x<h> <text>" line of each id:
    {id: (left, top, right, bottom, fits, (viewport width, height), text)}."""
    app.drain()
    found = {}
    for line in app.output:
        at = line.find(f"E2E {kind} ")
        if at < 0:
            continue
        parts = line[at + len(f"E2E {kind} "):].split(" ", 7)
        viewport = tuple(int(v) for v in parts[6].split("x"))
        found[parts[0]] = (*(int(v) for v in parts[1:5]), parts[5] == "fits", viewport,
                           parts[7] if len(parts) > 7 else "")
    return found


class FailingStatuses(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovik-e2e-layout-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        sandbox = os.path.join(self.tmp, "sandbox")
        os.makedirs(sandbox)
        self.env = tovik_e2e.sandbox_env(sandbox)
        # Signed in from the last run: the agent, the gateway and the sales agent start by themselves.
        tovik_e2e.restore_session(self.env["XDG_CONFIG_HOME"])
        # An agent core whose Python has neither the agent's nor the gateway's module: both starts fail.
        core = os.path.join(self.tmp, "core")
        os.makedirs(os.path.join(core, ".venv", "bin"))
        os.symlink(PYTHON, os.path.join(core, ".venv", "bin", "python"))
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        self.no_sales_agent = os.path.join(self.tmp, "no-sales-agent")
        self.site = tovik_e2e.refused_address(self)
        self.env.update({"VANTOR_CORE_DIR": core, "VANTOR_TOVIK_PROJECT_ROOT": self.project,
                         "VANTOR_TOVIK_ENV": "production", "TOVIK_HOME": os.path.join(self.tmp, "tovik-home"),
                         "VANTOR_TOVIK_SALES_AGENT_DIR": self.no_sales_agent,
                         "VANTOR_TOVIK_API_BASE_URL": tovik_e2e.refused_address(self),
                         "VANTOR_TOVIK_WEBSITE_URL": self.site,
                         "VANTOR_TOVIK_UPDATE_URL": tovik_e2e.refused_address(self) + "/"})

    def sentences(self):
        """The failure lines the case brings about, by the screen that shows them: {screen: [(id, what, the
        sentence as a pattern)]}."""
        exact = re.escape
        return {
            "settings": [
                ("update-error", "update check offline", r"Could not check for updates because 127\.0\.0\.1 " +
                 exact(REACHED)),
                ("composio-error", "Composio without an address",
                 exact("Could not save the Composio server because no address is typed: type the server's address.")),
                ("connector-norqstore-error", "Connect without a browser",
                 exact("Could not open the connectors page because no web browser could open the link: install a web "
                       "browser or choose a default one in your desktop's settings, or open "
                       f"{self.site}/connectors in a browser yourself.")),
            ],
            "sales-agent": [
                ("sales-agent-status", "sales agent without its folder",
                 exact(f"The sales agent could not start because its folder {self.no_sales_agent} does not exist: "
                       "install the sales agent there, or start Tovik again with VANTOR_TOVIK_SALES_AGENT_DIR set to "
                       "its folder.")),
                ("sales-agent-error", "data folder without a file manager",
                 exact("No application opens folders on this desktop: install a file manager, or open ") +
                 exact(self.tmp) + r"/\S+" + exact(" in one.")),
            ],
        }

    def start_desktop(self, size):
        """An X server of its own of that size with openbox and a panel that reserves the screen's bottom."""
        server, display = with_display.start_server(size)
        self.addCleanup(with_display.stop_server, server)
        self.addCleanup(os.environ.__setitem__, "DISPLAY", os.environ["DISPLAY"])
        os.environ["DISPLAY"] = display
        self.env["DISPLAY"] = display
        tovik_e2e.window_manager(self)
        panel = tovik_e2e.Lines([DESK, "panel", str(PANEL)])
        self.addCleanup(panel.stop)
        panel.wait_for("panel ready")
        width, height = (int(v) for v in size.split("x"))
        tovik_e2e.wait_until(lambda: f"= 0, 0, {width}, {height - PANEL}" in subprocess.run(
            ["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout, "the panel's work area")

    def seen(self, *needles):
        """Waits for a line with each needle, in any order, unless it went by already."""
        for needle in needles:
            self.app.drain()
            if not any(needle in line for line in self.app.output):
                self.app.wait_for_line(needle)

    def show(self, screen, key):
        """Shows the screen with its access key, from another one, so that the page says again where its elements
        are, and waits until it is painted and still."""
        tovik_e2e.keys("alt+i" if screen == "chat" else "alt+c")
        tovik_e2e.keys(key)
        self.app.wait_for_line(f"E2E screen {screen}")
        tovik_e2e.wait_until(tovik_e2e.Frames(self.main, mostly_empty=True).settled, f"the {screen} screen still")

    def click(self, button, then):
        # The button's place may have been said already, on a screen shown before.
        return tovik_e2e.click_when_still(self.app, button, then, since=0, scale=self.scale)

    def check_whole(self, where, what, pattern):
        """The sentence's element holds the whole sentence, which fits its box, and the box lies across the
        window."""
        left, top, right, bottom, fits, (width, _), text = boxes(self.app, "failure-box")[where]
        self.assertRegex(text, "^" + pattern + "$", f"{what}: the sentence of {where}")
        self.assertTrue(fits, f"{what}: the sentence of {where} overflows its box: {text!r}")
        self.assertTrue(0 <= left < right <= width and top < bottom,
                        f"{what}: the sentence of {where} at {left},{top}-{right},{bottom} in a window {width} wide")

    def check_navigation(self, case):
        placed = boxes(self.app, "nav-box")
        for entry in NAVIGATION:
            left, top, right, bottom, fits, (width, height), _ = placed[entry]
            self.assertTrue(0 <= left < right <= width and 0 <= top < bottom <= height and fits,
                            f"{case}: {entry} at {left},{top}-{right},{bottom} is not inside the {width}x{height} "
                            f"window")

    def run_case(self, case, size, scale):
        self.scale = scale
        self.start_desktop(size)
        self.app = tovik_e2e.App(BINARY, env={**self.env, **({"GDK_SCALE": str(scale)} if scale != 1 else {})})
        self.addCleanup(self.app.stop)
        app = self.app
        self.seen("E2E agent error", "E2E gateway error", "E2E sales-agent crashed")
        tovik_e2e.wait_until(lambda: "main" in tovik_e2e.x_window_ids_of(app.pid), "the main window")
        self.main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.wait_until(tovik_e2e.Frames(self.main).settled, "the first screen painted")
        width = tovik_e2e.window_size(self.main)[0]
        tovik_e2e.click(self.main, width // 2, TITLE_BAR // 2 * scale)  # the window takes the keyboard
        # Every status failing: the agent's and the gateway's sentences (each with the log folder's button), the
        # log folder that does not open.
        self.seen("E2E failure agent-status ", "E2E failure gateway-status ")
        self.show("chat", "alt+c")
        self.click("gateway-status-open-log-folder", "E2E failure-box gateway-status-log-folder ")
        # The settings' failures: an update check offline, the Composio server without an address, Connect without
        # a web browser.
        self.show("settings", "alt+t")
        self.click("update-check", "E2E failure update-error ")
        tovik_e2e.keys("alt+m")
        app.wait_for_focus("composio-url")
        tovik_e2e.keys("Tab")
        app.wait_for_focus("composio-key")
        tovik_e2e.keys("Tab")
        app.wait_for_focus("composio-save")
        tovik_e2e.keys("Return")
        app.wait_for_line("E2E failure composio-error ")
        self.click("connector-norqstore-connect", "E2E failure connector-norqstore-error ")
        # The sales agent's data folder without a file manager.
        self.show("sales-agent", "alt+l")
        self.click("sales-agent-open-data", "E2E failure sales-agent-error ")

        sentences = self.sentences()
        for screen, key in SCREENS:
            self.show(screen, key)
            self.check_navigation(f"{case} on {screen}")
            # The statuses' own sentences, whole, whatever the screen, and why the log folder did not open.
            for where in ("agent-status", "gateway-status"):
                said = [line for line in app.output if f"E2E failure {where} " in line][-1]
                self.check_whole(where, where, re.escape(said.split(f"E2E failure {where} ", 1)[1]))
            self.check_whole("gateway-status-log-folder", "the log folder without a file manager",
                             re.escape("No application opens folders on this desktop: install a file manager, or "
                                       "open ") + r"\S+" + re.escape(" in one."))
            for where, what, pattern in sentences.get(screen, []):
                self.check_whole(where, what, pattern)
            tovik_e2e.screenshot(tovik_e2e.artifact_path(f"failing-{case}-{screen}.png"), self.main)
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))

    def test_small_screen_with_a_panel(self):
        self.run_case("1280x760-panel", "1280x760", 1)

    def test_twice_the_scale(self):
        self.run_case("1920x1080-scale2-panel", "1920x1080", 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
