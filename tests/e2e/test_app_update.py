"""The application's own update in the real program, against a stand-in update host on a loopback port: the page
checks "latest.json", downloads the signed installer (checked against the test build's key), installs it; the
program exits 0 and the installer runs with "/UPDATE" "/P" "/R". Input goes through the X server (xdotool)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
FIXTURES = os.environ.get("TOVIK_FIXTURES_DIR") or os.path.join(os.path.dirname(__file__), "..", "fixtures")

INSTALLER = """#!{python}
import json, os, sys
record = os.environ["TOVIK_E2E_INSTALLER_RECORD"]
with open(record + ".tmp", "w") as f:
    json.dump({{"args": sys.argv[1:]}}, f)
os.rename(record + ".tmp", record)
"""


class UpdateThroughThePage(unittest.TestCase):
    def setUp(self):
        self.served = tempfile.mkdtemp(prefix="tovik-e2e-update-")
        self.server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "update_server.py"), self.served],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = json.loads(self.server.stdout.readline())["port"]
        base = f"http://127.0.0.1:{port}/"
        installer = os.path.join(self.served, "Tovik-9.0.0.bin")
        with open(installer, "w") as f:
            f.write(INSTALLER.format(python=sys.executable))
        subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, "update", "test_key.sec"), "-m", installer,
                        "-t", "tovik e2e installer"], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.served, "latest.json"), "w") as f:
            json.dump({"version": "9.0.0", "notes": "A newer one.", "url": base + "Tovik-9.0.0.bin"}, f)
        self.record = os.path.join(self.served, "installer-record.json")
        self.app = tovik_e2e.App(BINARY, extra_env={"VANTOR_TOVIK_UPDATE_URL": base,
                                                    "TOVIK_E2E_INSTALLER_RECORD": self.record})

    def tearDown(self):
        self.app.stop()
        self.server.stdin.close()
        self.server.wait()
        shutil.rmtree(self.served, ignore_errors=True)

    def click(self, button):
        line = self.app.wait_for_line(f"E2E at {button} ")
        x, y = line.rsplit(" ", 2)[1:]
        main = tovik_e2e.x_window_ids_of(self.app.proc.pid)["main"]
        tovik_e2e.click(main, int(x), int(y))

    def test_check_download_install(self):
        app = self.app
        app.wait_for_line("E2E app-version 0.5.5")
        self.click("update-check")
        app.wait_for_line("E2E update-available 9.0.0")
        self.click("update-download")
        app.wait_for_line("E2E update-ready 9.0.0")
        self.click("update-install")
        self.assertEqual(app.proc.wait(timeout=60), 0)
        tovik_e2e.wait_until(lambda: os.path.exists(self.record), "the installer's record")
        with open(self.record) as f:
            self.assertEqual(json.load(f), {"args": ["/UPDATE", "/P", "/R"]})


if __name__ == "__main__":
    unittest.main()
