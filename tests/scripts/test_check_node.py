"""scripts/check-node.py: the Node range of the build tool's "engines" entry, read from a lock file, against a
Node version; a Node that is too old (Debian 12's own) stops with a message that says what is needed."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-node.py")


def lock_with(node_range):
    vite = {"version": "7.3.8"}
    if node_range is not None:
        vite["engines"] = {"node": node_range}
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump({"packages": {"": {"name": "page"}, "node_modules/vite": vite}}, f)
    f.close()
    return f.name


def check(lock, found):
    return subprocess.run([sys.executable, SCRIPT, lock, found], capture_output=True, text=True)


class CheckNode(unittest.TestCase):
    def test_versions_against_the_range(self):
        lock = lock_with("^20.19.0 || >=22.12.0")
        self.addCleanup(os.remove, lock)
        for found, ok in [("v18.19.0", False), ("v20.18.9", False), ("v20.19.0", True), ("v20.20.2", True),
                          ("v21.7.3", False), ("v22.11.0", False), ("v22.12.0", True), ("v24.1.0", True)]:
            with self.subTest(found):
                r = check(lock, found)
                self.assertEqual(r.returncode, 0 if ok else 1, r.stderr)
                if not ok:
                    self.assertIn(f"Node {found} is too old for the page's build: vite 7.3.8 needs Node "
                                  "^20.19.0 || >=22.12.0.", r.stderr)
                    self.assertIn("Debian 12's own nodejs package is older", r.stderr)

    def test_a_range_it_cannot_read_is_an_error_not_a_pass(self):
        lock = lock_with(">=20 <23 || 22.x")
        self.addCleanup(os.remove, lock)
        r = check(lock, "v22.12.0")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Cannot check the Node version (v22.12.0)", r.stderr)

    def test_no_range_means_nothing_to_check(self):
        lock = lock_with(None)
        self.addCleanup(os.remove, lock)
        self.assertEqual(check(lock, "v10.0.0").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
