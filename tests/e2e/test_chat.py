"""The chat in the real program, pointed at a stand-in agent core: the page starts the adapter, opens a session,
sends a prompt, shows the answer streamed through the session's update events and the turn's stop reason, and
cancels a long turn. Input goes through the X server as a user's would (xdotool)."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")


class ChatThroughThePage(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_prompt_streamed_answer_and_cancel(self):
        app = self.app
        app.wait_for_line("app_platform: linux (/index.html)")
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard

        tovik_e2e.keys("alt+a")
        app.wait_for_line("E2E agent starting")
        app.wait_for_line("E2E agent ready")
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session chat-1")

        app.wait_for_focus("message-input")  # the new session's message box, once enabled, takes the keyboard
        tovik_e2e.type_text("one two three four five six")
        tovik_e2e.keys("Return")
        # The adapter answers in three parts with a tool call after the first: a blank line separates them.
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("You said: one two\n\n three four five six")), answer)
        app.wait_for_line("E2E turn-end end_turn")
        first_answer = time.monotonic() - self.started
        tovik_e2e.screenshot(tovik_e2e.artifact_path("chat.png"), main)

        # A long turn: cancelled once the adapter has the prompt (a cancel that arrives first has nothing to end).
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("please wait for cancel")
        tovik_e2e.keys("Return")
        tovik_e2e.wait_until(lambda: any(m.get("method") == "session/prompt" and "wait for cancel" in json.dumps(m)
                                         for m in tovik_e2e.adapter_input(self.core)), "the long prompt at the adapter")
        app.wait_for_focus("message-input")
        tovik_e2e.keys("Escape")
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("Thinking about it")), answer)
        app.wait_for_line("E2E turn-end cancelled")
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the cancelled turn painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("chat-two-turns.png"), main)

        methods = [m.get("method") for m in tovik_e2e.adapter_input(self.core)]
        self.assertEqual(methods, ["initialize", "session/new", "session/prompt", "session/prompt", "session/cancel"])
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))
        self.assertFalse(any("You said" in line or "Thinking about it" in line for line in app.output))
        print(f"first rendered answer {first_answer:.2f} s after the process started", flush=True)


class LongAnswer(unittest.TestCase):
    """A 10 MB answer in one chunk: the page shows all of it, and the message box still takes Escape, which cancels
    the turn at the adapter."""

    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_long_answer_then_cancel(self):
        sys.path.insert(0, os.path.join(tovik_e2e.FIXTURES, "fake_acp_core"))
        sys.dont_write_bytecode = True  # nothing written into the source tree
        from acp_adapter.entry import long_answer  # noqa: E402

        app = self.app
        tovik_e2e.agent_ready(app)
        tovik_e2e.open_session(app)
        tovik_e2e.type_text("a long answer, then wait for cancel")
        tovik_e2e.keys("Return")
        tovik_e2e.wait_until(lambda: any("wait for cancel" in r.get("in", "")
                                         for r in tovik_e2e.adapter_records(self.core)),
                             "the prompt at the adapter")
        app.wait_for_focus("message-input")
        tovik_e2e.keys("Escape")
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line(long_answer() + "Thinking about it")),
                        "\n".join(line[:300] for line in app.output[-60:]))
        app.wait_for_line("E2E turn-end cancelled")
        methods = [m.get("method") for m in tovik_e2e.adapter_input(self.core)]
        self.assertEqual(methods[-1], "session/cancel")


LONG_PATIENCE = 3 * tovik_e2e.PATIENCE


class LongAnswersEnd(unittest.TestCase):
    """Answers of 10 MiB and of 50 MiB, each in one update and each in a session of its own: once the turn has ended,
    the log has followed it to its end, and the turn's end line and the answer's Copy button are on screen."""

    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_the_end_of_a_long_answer_is_on_screen(self):
        app = self.app
        main = tovik_e2e.agent_ready(app)
        for n, mib in enumerate((10, 50), start=1):
            with self.subTest(mib=mib):
                tovik_e2e.open_session(app, n)
                tovik_e2e.type_text(f"an answer of {mib} MiB please")
                tovik_e2e.keys("Return")
                # The page takes minutes over 50 MiB on two busy cores.
                app.wait_for_line("E2E turn-end end_turn", timeout=LONG_PATIENCE)
                app.wait_for_line("E2E log-end shown", timeout=LONG_PATIENCE)
                tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, f"the {mib} MiB answer painted")
                app.drain()
                ends = [line for line in app.output if "E2E log-end " in line]
                self.assertTrue(ends[-1].endswith("E2E log-end shown"),
                                "\n".join(l for l in app.output if "E2E log-" in l)[-6000:])
                tovik_e2e.screenshot(tovik_e2e.artifact_path(f"chat-answer-{mib}-mib-end.png"), main)
        # The answers' Markdown was formatted in the page's worker, which runs without a document.
        self.assertTrue(any(line.endswith("E2E formatter worker") for line in app.output),
                        "\n".join(line for line in app.output if "formatt" in line))
        self.assertFalse(any("formatting worker failed" in line for line in app.output))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


class TallAnswerEnd(unittest.TestCase):
    """An answer in one update whose lines, laid out whole, would pass the web engine's largest layout height
    (33,554,432 px): 9 MiB of one-line paragraphs, about 49 million pixels as the page estimates them. Its end is
    reached all the same: once the turn has ended the log has followed it to its end, with the turn's end line and the
    answer's Copy button on screen; from the log's top, End brings them back into view, and so does the search for
    the answer's last line (Ctrl+F)."""

    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_end_and_search_reach_the_end(self):
        app = self.app
        main = tovik_e2e.agent_ready(app)
        tovik_e2e.open_session(app)
        tovik_e2e.type_text("an answer of 9 MiB in short lines please")
        tovik_e2e.keys("Return")
        app.wait_for_line("E2E turn-end end_turn", timeout=LONG_PATIENCE)
        app.wait_for_line("E2E log-end shown", timeout=LONG_PATIENCE)
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the tall answer painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("chat-tall-answer-end.png"), main)
        app.drain()
        box = next(line for line in reversed(app.output) if "E2E log-box " in line)
        left, top = (int(v) for v in box.split("E2E log-box ", 1)[1].split()[:2])
        tovik_e2e.click(main, left + 12, top + 12)  # the log's keys go to it

        def still_shown(what):
            """Once the window has stopped changing, the log's end is still in view; a picture of it is kept."""
            tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, f"the end painted after {what}")
            app.drain()
            ends = [line for line in app.output if "E2E log-end " in line]
            self.assertTrue(ends[-1].endswith("E2E log-end shown"), f"after {what}: " + "\n".join(ends[-8:]))
            tovik_e2e.screenshot(tovik_e2e.artifact_path(f"chat-tall-answer-after-{what}.png"), main)

        def moved_to(key, where):
            tovik_e2e.keys(key)
            app.wait_for_line(f"E2E log-end {where}", timeout=LONG_PATIENCE)

        moved_to("Home", "hidden")
        moved_to("End", "shown")
        still_shown("end")
        moved_to("Home", "hidden")
        tovik_e2e.keys("ctrl+f")
        app.wait_for_focus("find-input")
        # The prompt holds the first letters; the answer's last line alone holds them all.
        tovik_e2e.type_text("Last of the short")
        app.wait_for_line("E2E log-end shown", timeout=LONG_PATIENCE)
        still_shown("search")
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


class StopDuringAStart(unittest.TestCase):
    """An agent that never answers the handshake: the page's Stop is there while the agent is starting, and ends
    the start at once; the agent never turns ready and its adapter is gone."""

    def setUp(self):
        self.core = tempfile.mkdtemp(prefix="tovik-e2e-core-")
        tovik_e2e.fake_acp_core(self.core, {"steps": [{"read": 1}], "then": "hang"})
        self.app = tovik_e2e.App(BINARY, extra_env={"VANTOR_CORE_DIR": self.core})

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.core, ignore_errors=True)

    def test_stop_while_starting(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+a")
        app.wait_for_line("E2E agent starting")
        tovik_e2e.wait_until(lambda: os.path.exists(os.path.join(self.core, "record.jsonl")), "the adapter started")
        at = app.wait_for_line("E2E at acp-stop ")
        x, y = (int(v) for v in at.split("E2E at acp-stop ")[1].split()[:2])
        tovik_e2e.click(main, x, y)
        app.wait_for_line("E2E agent idle")
        with open(os.path.join(self.core, "record.jsonl")) as f:
            pid = json.loads(f.readline())["pid"]
        tovik_e2e.wait_until(lambda: tovik_e2e.gone(pid), "the adapter ended")
        app.drain()
        self.assertFalse(any("E2E agent ready" in line or "E2E agent error" in line for line in app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
