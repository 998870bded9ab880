"""The web process gives its memory back: the program's web process extension is found beside the program, loaded by
the web process that draws the three pages, and answers the program's asks for a release, the one made once the pages
have loaded at start and the one made after the agent's sessions close."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
RELEASED = "page memory released"


def fields(line):
    return {k: v.strip('"') for k, v in re.findall(r"(\w+)=(\S+)", line.split(RELEASED, 1)[1])}


class MemoryRelease(unittest.TestCase):
    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def released(self, since):
        """What the first release told after the output's line number since (it may have been read already)."""
        self.app.drain()
        for line in self.app.output[since:]:
            if RELEASED in line:
                return fields(line)
        return fields(self.app.wait_for_line(RELEASED))

    def test_released_after_start_and_after_the_sessions_close(self):
        app = self.app
        main = tovik_e2e.agent_ready(app)
        at = app.wait_for_line("E2E at acp-stop ")
        x, y = (int(v) for v in at.split("E2E at acp-stop ")[1].split()[:2])
        # At start, once the three pages have loaded: the web process knows them all and did every step.
        told = self.released(0)
        self.assertEqual(told["pages"], "3", told)
        self.assertEqual(told["caches"], "true", told)
        self.assertEqual(told["collected"], "full", told)
        self.assertEqual(told["allocator"], "true", told)
        self.assertGreater(int(told["anonymous_kib_before"]), 0, told)

        tovik_e2e.open_session(app)
        app.drain()
        closed = len(app.output)
        tovik_e2e.click(main, x, y)
        app.wait_for_line("E2E agent idle")
        # The sessions closed: one more release, a short while later.
        told = self.released(closed)
        self.assertEqual(told["caches"], "true", told)
        self.assertEqual(told["collected"], "full", told)


if __name__ == "__main__":
    unittest.main(verbosity=2)
