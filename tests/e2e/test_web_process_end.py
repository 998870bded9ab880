"""The web process that draws the three windows is killed while an answer streams, under a real window manager
(openbox) with the stand-in chat agent: the agent is told to cancel the turn nobody sees any more, the chat says in one
sentence what happened, a new session answers, and the windows share one web process again as before."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
PAGES = ("/index.html", "/tray-menu", "/pet-overlay")


class WebProcessEnd(unittest.TestCase):
    def setUp(self):
        tovik_e2e.window_manager(self)
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def seen_or_wait(self, needle, since):
        """Waits for a line that may already have been read (after the output's line number since)."""
        self.app.drain()
        if not any(needle in line for line in self.app.output[since:]):
            self.app.wait_for_line(needle)

    def live_web_processes(self):
        return [p for p in tovik_e2e.web_processes(self.app.pid) if not tovik_e2e.gone(p)]

    def pages_loaded_since(self, mark):
        """Whether every window's page has loaded since the output's line number mark."""
        self.app.drain()
        return all(any(f"app_platform: linux ({page})" in line for line in self.app.output[mark:]) for page in PAGES)

    def test_killed_while_an_answer_streams(self):
        app = self.app
        main = tovik_e2e.agent_ready(app)
        tovik_e2e.open_session(app)
        tovik_e2e.wait_until(lambda: self.pages_loaded_since(0), "the three pages loaded")
        before = tovik_e2e.web_processes(app.pid)
        self.assertEqual(len(before), 1, before)

        tovik_e2e.type_text("please wait for cancel")
        tovik_e2e.keys("Return")
        tovik_e2e.wait_until(lambda: any(m.get("method") == "session/prompt"
                                         for m in tovik_e2e.adapter_input(self.core)),
                             "the prompt at the adapter")
        app.drain()
        mark = len(app.output)
        killed = time.monotonic()
        os.kill(before[0], signal.SIGKILL)

        # The turn nobody sees is cancelled by the native side, not left streaming.
        tovik_e2e.wait_until(lambda: any(m.get("method") == "session/cancel"
                                         for m in tovik_e2e.adapter_input(self.core)),
                             "the cancel at the adapter")
        print(f"cancel at the adapter {time.monotonic() - killed:.2f} s after the kill", flush=True)
        cancel = [m for m in tovik_e2e.adapter_input(self.core) if m.get("method") == "session/cancel"]
        self.assertEqual(cancel, [{"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": "chat-1"}}])

        self.seen_or_wait("E2E page-ended crashed", mark)
        tovik_e2e.wait_until(lambda: self.pages_loaded_since(mark), "the three pages loaded again")
        tovik_e2e.wait_until(lambda: tovik_e2e.gone(before[0]), "the killed web process gone")
        after = self.live_web_processes()
        self.assertEqual(len(after), len(before), after)

        # The agent stayed ready: a new session answers.
        self.seen_or_wait("E2E agent ready", mark)
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the page loaded again painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("web-process-ended.png"), main)
        tovik_e2e.click(main, 640, 740)
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session chat-2")
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("once more")
        tovik_e2e.keys("Return")
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("You said: once\n\n more")), answer)
        self.assertEqual(len(self.live_web_processes()), len(before))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
