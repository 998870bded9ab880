"""scripts/ci-prepare-vantor-venv.sh: the sales agent's ".venv" made in a code folder (no requirements file, so
no network), reused on a second run, and the clear refusals of a bad call."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "ci-prepare-vantor-venv.sh")
FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "fake_sales_agent")


def run(*args, env=None):
    full = dict(os.environ)
    full.pop("VANTOR_TOVIK_SALES_AGENT_DIR", None)
    full.update(env or {})
    return subprocess.run(["bash", SCRIPT, *args], capture_output=True, text=True, env=full)


class PrepareVenv(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.code = os.path.join(self.tmp, "sales agent")
        os.makedirs(self.code)
        shutil.copytree(os.path.join(FIXTURE, "backend"), os.path.join(self.code, "backend"))
        shutil.copy(os.path.join(FIXTURE, "manifest.json"), self.code)

    def test_makes_the_venv_then_reuses_it(self):
        first = run(self.code)
        self.assertEqual(first.returncode, 0, first.stderr)
        python = os.path.join(self.code, ".venv", "bin", "python")
        self.assertIn("no requirements.txt", first.stdout)
        self.assertIn("ready: " + python, first.stdout)
        check = subprocess.run([python, "-c", "import sys; print(sys.prefix)"], capture_output=True, text=True)
        self.assertEqual(check.stdout.strip(), os.path.join(self.code, ".venv"))

        # The folder from the environment variable; the environment is there already.
        again = run(env={"VANTOR_TOVIK_SALES_AGENT_DIR": self.code})
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("reusing " + os.path.join(self.code, ".venv"), again.stdout)

    def test_refusals(self):
        cases = [
            ((os.path.join(self.tmp, "missing"),), "sales-agent folder not found: "),
            ((self.code, "another"), "one folder at most"),
            (("--bogus",), "unknown option --bogus"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.code, ".venv")))
        bad_python = run(self.code, env={"PYTHON": "no-such-python3"})
        self.assertEqual(bad_python.returncode, 1)
        self.assertIn("no-such-python3 not found", bad_python.stderr)

    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("scripts/ci-prepare-vantor-venv.sh [SALES_AGENT_FOLDER]", r.stdout)


if __name__ == "__main__":
    unittest.main()
