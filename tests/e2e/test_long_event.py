"""A 10 MB event in the real GTK shell and web view: the page's listener receives the payload exactly as the
native side emitted it (its JSON text's length and digest), and the short event emitted right after it arrives
after it.

Runs the shell harness (tests/support/shell_harness_main.cpp) with --long-event."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
HARNESS = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_shell_harness")


class LongEvent(unittest.TestCase):
    def test_long_event_arrives_whole_and_in_order(self):
        app = tovik_e2e.App(HARNESS, args=["http://127.0.0.1:9", "--long-event"])
        try:
            # The answer to the page's call and the two events may arrive in either order.
            lines = [app.wait_for_line("E2E long ").split("E2E long ", 1)[1] for _ in range(3)]
            sent = [line.split("sent ", 1)[1].split(" then ") for line in lines if line.startswith("sent ")]
            received = [line.split("received ", 1)[1] for line in lines if line.startswith("received ")]
            self.assertEqual(len(sent), 1, lines)
            sent = sent[0]
            self.assertEqual(received, sent)
            self.assertGreater(int(sent[0].split()[0]), 20_000_000)  # the text, and the record that quotes it
            app.drain()
            self.assertFalse(any("script failed" in line or "long failed" in line for line in app.output))
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
