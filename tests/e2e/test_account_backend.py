"""The account's subscription state and the gateway's API key in the real program: a restored session, a stand-in
backend that answers the subscription query, and an API key from the environment. The page asks the backend with
the session's token and the user's email added by the native side, shows the state, and shows the key masked."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
SUBSCRIPTION_PATH = "/api/user/isSubscriptionDone"
API_KEY = "e2e-api-server-key-7f3c"


class AccountBackend(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovik-e2e-account-")
        self.backend = tovik_e2e.Fixture("mock_backend.py")
        self.backend.control({"op": "route", "method": "GET", "path": SUBSCRIPTION_PATH, "answers": [
            tovik_e2e.json_answer({"code": "1", "state": "success", "message": "ok", "info": True})]})
        config = os.path.join(self.root, "config")
        tovik_e2e.restore_session(config, email="e2e+1@example.com")
        self.app = tovik_e2e.App(BINARY, extra_env={
            "VANTOR_TOVIK_API_BASE_URL": f"http://127.0.0.1:{self.backend.hello['port']}",
            "VANTOR_TOVIK_ENV": "production", "XDG_CONFIG_HOME": config,
            "TOVIK_HOME": os.path.join(self.root, "tovik-home"), "API_SERVER_KEY": API_KEY})

    def tearDown(self):
        self.app.stop()
        self.backend.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_subscription_and_masked_key(self):
        # The two come in either order.
        for line in ("E2E subscription active", "E2E gateway-api-key ••••••••7f3c"):
            if not any(line in seen for seen in self.app.output):
                self.app.wait_for_line(line)
        requests = [r for r in self.backend.control({"op": "requests"})["requests"] if r["path"] == SUBSCRIPTION_PATH]
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["query"], "email=e2e%2B1%40example.com")
        headers = {k.lower(): v for k, v in requests[0]["headers"]}
        self.assertEqual(headers.get("authorization"), "e2e-session-token")
        # The whole key never reaches the page's output.
        self.assertNotIn(API_KEY, "\n".join(line for line in self.app.output if "E2E" in line))
        main = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the account and the key painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("account-subscription-key.png"), main)


if __name__ == "__main__":
    unittest.main(verbosity=2)
