"""The application's own update in the real program, against a stand-in update host on a loopback port: the page
checks "latest.json", downloads the signed per-user installer that the packaging target made (checked against the
test build's key) and installs it; the program exits 0, the installer installs into the sandboxed user's data folder
and starts the installed program again. Input goes through the X server (xdotool)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")
INSTALLER = os.environ.get("TOVIK_INSTALLER_RUN", "")


class UpdateThroughThePage(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(INSTALLER), f"no installer at {INSTALLER!r} (build package-installers)")
        self.served = tempfile.mkdtemp(prefix="tovik-e2e-update-")
        self.server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "update_server.py"), self.served],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = json.loads(self.server.stdout.readline())["port"]
        base = f"http://127.0.0.1:{port}/"
        # The release on the update host: the installer, its signature and the manifest naming it. The installer
        # holds this build's own program, announced as a newer version.
        name = "Tovik-9.0.0-x86_64.run"
        shutil.copyfile(INSTALLER, os.path.join(self.served, name))
        subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, "update", "test_key.sec"), "-m",
                        os.path.join(self.served, name), "-t", "tovik e2e installer"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.served, "latest.json"), "w") as f:
            json.dump({"version": "9.0.0", "notes": "A newer one.", "url": base + name}, f)
        self.app = tovik_e2e.App(BINARY, extra_env={"VANTOR_TOVIK_UPDATE_URL": base})
        self.install_root = os.path.join(self.app.env["XDG_DATA_HOME"], "vantor-tovik")

    def tearDown(self):
        tovik_e2e.end_processes(tovik_e2e.pids_running(self.install_root))
        self.app.stop()
        self.server.stdin.close()
        self.server.wait()
        self.server.stdout.close()
        shutil.rmtree(self.served, ignore_errors=True)

    def test_check_download_install_restart(self):
        app = self.app
        app.wait_for_line("E2E app-version 0.5.5")
        tovik_e2e.click(tovik_e2e.x_window_ids_of(app.pid)["main"], 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.click_when_still(app, "update-check", then="E2E update-available 9.0.0")
        started = time.monotonic()
        tovik_e2e.click_when_still(app, "update-download", then="E2E update-ready 9.0.0")
        # The installer writes to a file of its own in the log folder, and so does the program it starts.
        self.assertEqual(tovik_e2e.click_to_quit(app, "update-install"), 0)
        log = tovik_e2e.FileLines(os.path.join(app.env["VANTOR_TOVIK_LOG_DIR"], "update-installer.log"))
        log.wait_for_line("Tovik installer: Tovik 0.5.5 is installed in " + self.install_root)
        log.wait_for_line("Tovik installer: starting Tovik")
        log.wait_for_line("E2E app-version 0.5.5")
        current = os.path.join(self.install_root, os.readlink(os.path.join(self.install_root, "current")))
        tovik_e2e.wait_until(lambda: tovik_e2e.programs_running(current), "the installed program")
        (pid,) = tovik_e2e.programs_running(current)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(pid).get("main"), "the installed program's window")
        took = time.monotonic() - started
        with open(tovik_e2e.artifact_path("update-timing.txt"), "w") as f:
            f.write(f"update from download to the restarted window: {took:.1f} s\n")
        print(f"update from download to the restarted window: {took:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
