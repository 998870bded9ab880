"""A connector callback link in the real program: a signed-in session, a stand-in backend that hands out a norquil
credential package, and the callback link given to a second start, or to the start of the program itself. The
instance posts the link's account to the backend, writes the package into the managed folder, and the page's
Connectors card shows the account."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
SYNC_PATH = "/api/integration/connectors/norquil/credentials/sync"
PACKAGE = {"connectorType": "norquil", "accountId": "acc-7", "accountName": "E2E Shop", "credentialsReady": True,
           "files": [{"path": ".norq/config.json", "content": "{\"key\":\"k\"}"}]}
LINK = "tovik://oauth/callback?connector=norquil&userId=7&companyId=c1"


class ConnectorCallback(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovik-e2e-connector-")
        self.backend = tovik_e2e.Fixture("mock_backend.py")
        self.backend.control({"op": "route", "method": "POST", "path": SYNC_PATH, "answers": [
            tovik_e2e.json_answer({"code": "1", "state": "success", "info": PACKAGE})]})
        # A session from an earlier run, so that the callback's sync has a token to send.
        config = os.path.join(self.root, "config")
        tovik_e2e.restore_session(config)
        self.home = os.path.join(self.root, "tovik-home")
        self.env = {"VANTOR_TOVIK_API_BASE_URL": f"http://127.0.0.1:{self.backend.hello['port']}",
                    "VANTOR_TOVIK_ENV": "production", "XDG_CONFIG_HOME": config, "TOVIK_HOME": self.home}
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        self.backend.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_second_start_with_a_callback_shows_the_account(self):
        self.app = tovik_e2e.App(BINARY, extra_env=self.env)
        self.app.wait_for_line("E2E connector-state norquil not-set-up")
        done = subprocess.run([BINARY, LINK], env=self.app.env, capture_output=True, text=True,
                              timeout=tovik_e2e.PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.app.wait_for_line("E2E connector-state norquil set-up E2E Shop")
        self.check_synced()
        main = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+t")
        self.app.wait_for_line("E2E screen settings")
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the card's new state painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("connector-callback.png"), main)

    def test_first_start_with_a_callback_shows_the_account(self):
        # The backend holds its answer until the card has shown its first state, so that only the page's watch,
        # started by the link's event, can show the account afterwards.
        self.backend.control({"op": "route", "method": "POST", "path": SYNC_PATH, "answers": [
            dict(tovik_e2e.json_answer({"code": "1", "state": "success", "info": PACKAGE}), mode="hold")]})
        self.app = tovik_e2e.App(BINARY, extra_env=self.env, args=[LINK])
        self.app.wait_for_line("E2E connector-state norquil not-set-up")
        self.backend.control({"op": "release"})
        self.app.wait_for_line("E2E connector-state norquil set-up E2E Shop")
        self.check_synced()

    def check_synced(self):
        """The link's account went to the backend with the session's token, its package is in the managed folder
        and the log names the link without its query values."""
        self.app.drain()
        requests = [r for r in self.backend.control({"op": "requests"})["requests"] if r["path"] == SYNC_PATH]
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["method"], "POST")
        self.assertEqual(requests[0]["body"], '{"userId":7,"companyId":"c1","shopId":null}')
        headers = {k.lower(): v for k, v in requests[0]["headers"]}
        self.assertEqual(headers.get("authorization"), "e2e-session-token")
        self.assertEqual(headers.get("content-type"), "application/json")

        managed = os.path.join(self.home, ".norq")
        with open(os.path.join(managed, "config.json")) as f:
            self.assertEqual(f.read(), '{"key":"k"}')
        self.assertEqual(stat.S_IMODE(os.stat(managed).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(managed, "config.json")).st_mode), 0o600)
        # The log names the link without its query values.
        received = [line for line in self.app.output if "deep-link received" in line]
        self.assertTrue(received)
        self.assertNotIn("companyId=c1", "\n".join(self.app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
