"""The main window's page keeps the user's input where it belongs, under a real window manager (openbox) with a tray
(the stand-in status notifier watcher) and the stand-in chat agent: the access keys of the screens not shown do
nothing, a right-click opens the window's own short menu (never the engine's Back, Forward, Stop or Reload), and after
the title bar's × and the tray's "Show Tovik" what the user types goes into the message box."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
WATCHER = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_fake_sni_watcher")
BAR_Y = 18  # the middle of the page's title bar
BUTTON_WIDTH = 46  # the bar's buttons, right-aligned; the close button is the last


class PageInput(unittest.TestCase):
    def setUp(self):
        tovik_e2e.window_manager(self)
        self.watcher = tovik_e2e.Lines([WATCHER])
        self.addCleanup(self.watcher.stop)
        self.watcher.wait_for("watcher ready")
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def at(self, element):
        """Where the page last said the element is (waiting for a first saying)."""
        self.app.drain()
        needle = f"E2E at {element} "
        found = [line for line in self.app.output if needle in line]
        line = found[-1] if found else self.app.wait_for_line(needle)
        x, y = line.rsplit(" ", 2)[1:]
        return int(x), int(y)

    def menus_since(self, mark):
        self.app.drain()
        return [line for line in self.app.output[mark:] if "context menu" in line]

    def right_click(self, x, y):
        tovik_e2e.xdotool("mousemove", "--window", self.main, x, y, "click", 3)

    def config_yaml(self):
        try:
            with open(os.path.join(self.app.env["HOME"], ".tovik", "config.yaml"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_access_keys_context_menu_and_keyboard_after_close(self):
        app = self.app
        item = self.watcher.wait_for("registered ").split()[1]
        self.main = tovik_e2e.agent_ready(app)
        tovik_e2e.open_session(app)

        # The access keys of the sales agent's and the settings' controls, pressed on the chat: nothing happens. The
        # settings shown afterwards (Alt+T) say that the keys before have been handled.
        config = self.config_yaml()
        children = set(tovik_e2e.descendants(app.pid))
        mark = len(app.output)
        tovik_e2e.keys("alt+w", "alt+s", "alt+p", "alt+m", "alt+t")
        app.wait_for_line("E2E screen settings")
        self.assertEqual(self.config_yaml(), config)
        self.assertFalse(set(tovik_e2e.descendants(app.pid)) - children)
        self.assertFalse([line for line in app.output[mark:] if "E2E pet-setting" in line or "sales-agent-bridge" in
                          line or "E2E focus composio-url" in line])
        self.assertFalse(tovik_e2e.x_windows_of(app.pid).get("pet-overlay"))
        tovik_e2e.keys("alt+c")
        app.wait_for_line("E2E screen chat")
        app.wait_for_focus("message-input")

        # A right-click on the chat beside the message box (nothing selected): no menu. In the message box: the
        # editing items only.
        x, y = self.at("message-input")
        mark = len(app.output)
        self.right_click(x, y - 200)
        self.right_click(x, y)
        shown = app.wait_for_line("context menu shown", "label=\"main\"")
        self.assertIn("items=", shown)
        items = shown.split("items=")[1].split()[0].strip('"').split(",")
        self.assertTrue({"cut", "copy", "paste", "select-all"} <= set(items), shown)
        self.assertFalse(set(items) - {"cut", "copy", "paste", "select-all", "-", "spelling-guess", "no-guesses",
                                        "ignore-spelling", "learn-spelling", "ignore-grammar"}, shown)
        self.assertEqual(len(self.menus_since(mark)), 1, self.menus_since(mark))
        # The menu takes the keyboard once it is on the screen, after the line above; an Escape sent before would
        # reach the page, and the click on the × below would only close the menu.
        tovik_e2e.wait_until(lambda: tovik_e2e.popup_menu_shown(app.pid), "the context menu on the screen")
        tovik_e2e.keys("Escape")
        tovik_e2e.wait_until(lambda: not tovik_e2e.popup_menu_shown(app.pid), "the context menu closed")

        # Closed with the title bar's × (the tray keeps the program), shown again from the tray's menu: the keyboard
        # is in the message box, and what is typed is sent.
        width = tovik_e2e.window_geometry(self.main)[2]
        tovik_e2e.click(self.main, width - BUTTON_WIDTH // 2, BAR_Y)
        app.wait_for_line("E2E window close")
        tovik_e2e.wait_until(lambda: not tovik_e2e.x_windows_of(app.pid)["main"], "the main window hidden")
        subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.ContextMenu", "1000", "1060"],
                       check=True, capture_output=True)
        app.wait_for_line("window shown", "label=\"tray-menu\"")
        tray = tovik_e2e.x_window_ids_of(app.pid)["tray-menu"]
        tx, ty = self.at("tray-show")
        tovik_e2e.click(tray, tx, ty)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid)["main"], "the main window shown")
        # The window manager gives the shown window the keyboard; inside it, the page never moved it off the box.
        tovik_e2e.wait_until(lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                                    text=True).stdout.strip() == str(self.main),
                             "the main window active")
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("back again")
        tovik_e2e.keys("Return")
        answer = app.wait_for_line("E2E answer ")
        # The stand-in agent cuts its answer after the second word.
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("You said: back\n\n again")), answer)
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))

    def test_page_loaded_again_after_its_web_process_ends(self):
        """The web process that draws the pages is killed: the pages are loaded again and ask the native side afresh,
        so the chat knows the agent is ready and a new session answers."""
        app = self.app
        self.main = tovik_e2e.agent_ready(app)
        web = tovik_e2e.web_processes(app.pid)
        self.assertEqual(len(web), 1, web)
        os.kill(web[0], signal.SIGKILL)
        app.wait_for_line("web process ended: page loaded again", "label=\"main\"")
        app.wait_for_line("E2E agent ready")
        tovik_e2e.click(self.main, 640, 740)
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session ")
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("once more")
        tovik_e2e.keys("Return")
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("You said: once\n\n more")), answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
