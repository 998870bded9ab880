"""The permission check in the real GTK shell: pages from a foreign origin, and frames inside the application's
page, are refused even the application's own commands; "tray-menu" may not subscribe to events; the "main" page's
listen receives an emitted event; a foreign frame's post nested 100,000 levels deep is refused, and the shell goes on
answering.

Runs the shell harness (tests/support/shell_harness_main.cpp): the real shell and built-in context with pages of
its own, pointed at a foreign page server on the loopback interface."""
import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
HARNESS = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_shell_harness")

REPORT = """
const report = (line) => console.log("E2E " + line);
const post = (who, text) => {
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovik;
  if (!port) return Promise.resolve(report(who + " no handler"));
  return Promise.resolve(port.postMessage(text)).then((reply) => {
    const a = JSON.parse(reply);
    report(who + " " + ("err" in a ? "error " + a.err : "ok " + JSON.stringify(a.ok)));
  }, (e) => report(who + " failed " + e));
};
"""

# A call whose arguments nest 100,000 levels deep; the head opens the first two levels.
DEEP_HEAD = '{"cmd":"app_platform","args":{"v":'
DEEP_ARRAYS = 100_000 - 2
# The shell's refusal names the bracket that opens level 513.
DEEP_REFUSAL = f"invalid invoke message: nesting too deep at line 1 column {len(DEEP_HEAD) + 513 - 2}"

FOREIGN_PAGES = {
    # A foreign frame inside the application's page posts to the handler itself.
    "/frame.html": REPORT + f"const DEEP_HEAD = {json.dumps(DEEP_HEAD)}, DEEP_ARRAYS = {DEEP_ARRAYS};" + """
report("foreign frame hook " + typeof window.__TOVIK_IPC__);
post("foreign frame app_platform", JSON.stringify({ cmd: "app_platform", args: {} }));
post("foreign frame deep", DEEP_HEAD + "[".repeat(DEEP_ARRAYS) + "]".repeat(DEEP_ARRAYS) + "}}").then(() =>
  post("foreign frame after the deep post app_platform", JSON.stringify({ cmd: "app_platform", args: {} })));
""",
    # A foreign page in a window of its own ("pet-overlay" navigates here): it gets the hook like any top frame.
    "/top.html": REPORT + """
const ipc = window.__TOVIK_IPC__;
report("foreign top hook " + typeof ipc);
ipc.invoke("app_platform").then((v) => report("foreign top app_platform ok " + v),
                                (e) => report("foreign top app_platform error " + e));
ipc.invoke("plugin:window|set_size", { width: 10, height: 10 }).then(
    () => report("foreign top set_size ok"), (e) => report("foreign top set_size error " + e));
post("foreign top direct app_platform", JSON.stringify({ cmd: "app_platform", args: {} }));
const capture = !navigator.mediaDevices ? Promise.resolve("unavailable") :
  navigator.mediaDevices.getUserMedia({ audio: true }).then(() => "granted", (e) => "denied " + e.name);
capture.then((r) => report("foreign top microphone " + r));
""",
}


class ForeignPages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        script = FOREIGN_PAGES.get(self.path)
        if script is None:
            self.send_error(404)
            return
        body = f"<!doctype html><html><body><script>{script}</script></body></html>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ACL = "Command {} not allowed by ACL"


class WindowPermissions(unittest.TestCase):
    HARNESS_ARGS = ()

    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignPages)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        foreign = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.app = tovik_e2e.App(HARNESS, args=[foreign, *self.HARNESS_ARGS])

    def tearDown(self):
        self.app.stop()
        self.server.shutdown()
        self.server.server_close()

    def wait_for_all(self, expected, timeout=tovik_e2e.PATIENCE):
        deadline = time.monotonic() + timeout
        missing = list(expected)
        while missing:
            try:
                self.app.wait_for_line("E2E ", timeout=max(0.1, deadline - time.monotonic()))
            except AssertionError:
                break
            missing = [e for e in expected if not any(line.endswith("E2E " + e) for line in self.app.output)]
        self.assertEqual(missing, [], "output:\n" + "\n".join(self.app.output))

    def test_only_the_application_page_runs_commands_and_only_subscribers_get_events(self):
        self.wait_for_all([
            'main received e2e:ping {"n":1}',
            "app frame hook undefined",
            "app frame app_platform error " + ACL.format("app_platform"),
            "foreign frame hook undefined",
            "foreign frame app_platform error " + ACL.format("app_platform"),
            "foreign frame deep error " + DEEP_REFUSAL,
            "foreign frame after the deep post app_platform error " + ACL.format("app_platform"),
            "tray listen error " + ACL.format("plugin:event|listen"),
            'tray app_platform ok "linux"',
            "foreign top hook object",
            "foreign top app_platform error " + ACL.format("app_platform"),
            "foreign top set_size error " + ACL.format("plugin:window|set_size"),
            "foreign top direct app_platform error " + ACL.format("app_platform"),
        ])
        self.assertFalse(any("received" in line and "main" not in line for line in self.app.output))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line
                             for line in self.app.output))
        self.assertIsNone(self.app.proc.poll())


    def test_the_microphone_goes_to_the_main_page_after_the_command_and_to_nobody_else(self):
        self.wait_for_all([
            "main prepare_microphone_permission ok true",
            "main microphone granted",
            "main camera denied NotAllowedError",
            "pet prepare_microphone_permission error microphone permission can only be prepared for the main window",
        ])
        # A foreign page in a window of its own ("pet-overlay", shown by the main page) is refused, also after the
        # main page's origin was allowed.
        self.wait_for_all(["foreign top microphone denied NotAllowedError"])


class PopupsOpenedBeforeMainPainted(WindowPermissions):
    """"tray-menu" and "pet-overlay" wait for "main" to paint before they load, unless they are shown first: here
    "main" is hidden before it can paint, and the two popups are shown."""
    HARNESS_ARGS = ("--popups-first",)

    test_only_the_application_page_runs_commands_and_only_subscribers_get_events = None  # WindowPermissions' own
    test_the_microphone_goes_to_the_main_page_after_the_command_and_to_nobody_else = None

    def test_shown_popups_load_their_pages_at_once(self):
        self.wait_for_all([
            'tray app_platform ok "linux"',
            "foreign top hook object",
            "foreign top app_platform error " + ACL.format("app_platform"),
        ])
        windows = tovik_e2e.x_windows_of(self.app.pid)
        self.assertEqual(sorted(label for label, mapped in windows.items() if mapped), ["pet-overlay", "tray-menu"])
        self.assertIsNone(self.app.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
