"""scripts/apt-wait.sh: an apt-get command that meets another package manager's lock is tried again until the lock
is free, within a bounded wait and with a message; any other failure fails at once, as apt-get did."""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "apt-wait.sh")

# The messages apt-get 2.6 prints when a lock is held (seen with another process holding each lock).
LOCKED = {
    "lists": "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
             "E: Unable to lock directory /var/lib/apt/lists/",
    "frontend": "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process "
                "using it?",
}


class AptWait(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def stand_in(self, failures, message, status=100):
        """An apt-get that fails `failures` times with message, then succeeds; each call is logged."""
        path = os.path.join(self.tmp, "apt-get")
        with open(path, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!/usr/bin/env bash
                echo "$*" >> {self.tmp}/calls
                n=$(wc -l < {self.tmp}/calls)
                if [ "$n" -le {failures} ]; then printf '%s\\n' {message!r} >&2; exit {status}; fi
                echo done
                """))
        os.chmod(path, 0o755)
        return path

    def run_waiting(self, apt, limit="30"):
        env = dict(os.environ, TOVIK_APT_LOCK_WAIT=limit, TOVIK_APT_LOCK_INTERVAL="0.05")
        return subprocess.run(["bash", "-c", f'source "{SCRIPT}"; apt_get_waiting "$@"', "-", apt, "update", "-q"],
                              capture_output=True, text=True, env=env)

    def calls(self):
        with open(os.path.join(self.tmp, "calls")) as f:
            return f.read().splitlines()

    def test_waits_for_a_held_lock_then_succeeds(self):
        for which, message in LOCKED.items():
            with self.subTest(which):
                os.makedirs(self.tmp, exist_ok=True)
                r = self.run_waiting(self.stand_in(3, message))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "done\n")
                self.assertEqual(r.stderr.count("another package manager is running"), 1, r.stderr)
                self.assertIn("waiting up to 30 s", r.stderr)
                # apt waits for dpkg's lock itself between the script's tries.
                self.assertEqual(self.calls(), ["update -q -o DPkg::Lock::Timeout=0"] * 4)
                os.remove(os.path.join(self.tmp, "calls"))

    def test_other_failures_are_not_waited_for(self):
        r = self.run_waiting(self.stand_in(5, "E: Unable to locate package no-such-package", status=100))
        self.assertEqual(r.returncode, 100)
        self.assertIn("Unable to locate package", r.stderr)
        self.assertNotIn("waiting", r.stderr)
        self.assertEqual(len(self.calls()), 1)

    def test_a_lock_held_past_the_limit_fails_with_what_apt_said(self):
        # A limit of 0 is what a limit of 1 becomes when the shell's whole-second clock ticks during the first try:
        # the lock is still waited for once, and the give-up is still explained.
        for limit in ("1", "0"):
            with self.subTest(limit=limit):
                r = self.run_waiting(self.stand_in(10**6, LOCKED["lists"]), limit=limit)
                self.assertEqual(r.returncode, 100)
                self.assertIn("Could not get lock /var/lib/apt/lists/lock", r.stderr)
                self.assertIn("held by process 4242 (apt-get)", r.stderr)
                self.assertIn("install-deps: gave up waiting for the package manager's lock after", r.stderr)
                self.assertGreater(len(self.calls()), 1)
                os.remove(os.path.join(self.tmp, "calls"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
