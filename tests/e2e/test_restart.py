"""Settings → Application → Restart in the real program: the program replaces itself with a new image (the same
process), its page comes back, and the old image's web processes are gone, not left as zombies of the new one."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def environment_of(pid):
    """The environment the process was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def zombie_children(pid):
    out = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid=,stat=,comm="], capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.split()[1].startswith("Z")]


class Restart(unittest.TestCase):
    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_restart_leaves_no_zombies(self):
        app = self.app
        app.wait_for_line("E2E app-version")
        name = process_name(app.pid)
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 18)  # the window takes the keyboard
        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.wait_until(tovik_e2e.Frames(main, mostly_empty=True).settled, "the settings painted and still")
        # The button is at the settings' end: the user scrolls down to it (the page says where it is after a scroll).
        height = tovik_e2e.window_size(main)[1]
        seen = len(app.output)
        tovik_e2e.xdotool("mousemove", "--window", main, 700, height // 2, "click", "--repeat", 40, 5)

        def place():
            app.drain()
            lines = [line for line in app.output[seen:] if "E2E at app-restart " in line]
            if not lines:
                return None
            x, y = (int(v) for v in lines[-1].split("E2E at app-restart ")[1].split()[:2])
            return (x, y) if 0 <= y < height else None

        tovik_e2e.wait_until(place, "the Restart button in the window")
        tovik_e2e.click(main, *place())
        app.wait_for_line("E2E app-version")  # the new image's page
        self.assertEqual(app.proc.poll(), None)
        self.assertEqual(zombie_children(app.pid), [])
        # Started again by the path it was started by, it keeps its name.
        self.assertEqual(process_name(app.pid), name)
        # The new image starts from the environment the first was given, without what the first set for its web
        # engine; its own web processes get that setting again.
        self.assertIsNone(environment_of(app.pid).get("JSC_useDFGJIT"))
        webs = tovik_e2e.web_processes(app.pid)
        self.assertNotEqual(webs, [])
        for web in webs:
            self.assertEqual(environment_of(web).get("JSC_useDFGJIT"), "false")


if __name__ == "__main__":
    unittest.main()
