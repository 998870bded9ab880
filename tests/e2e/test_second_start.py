"""A second start hands its arguments to the running instance, which forwards deep links and shows "main"."""
import ctypes
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
# A stand-in for the desktop panel's tray: without a tray icon, closing "main" would quit instead of hiding it.
WATCHER = os.path.join(os.environ.get("TOVIK_BINARY_DIR", ""), "tests", "tovik_fake_sni_watcher")


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks a window to close as a window manager would (WM_DELETE_WINDOW)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = wid
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0
    x.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


class SecondStart(unittest.TestCase):
    def setUp(self):
        self.watcher = subprocess.Popen([WATCHER], stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.watcher.stdout.readline().strip(), "watcher ready")
        self.app = tovik_e2e.App(BINARY)
        self.app.wait_for_line("CONSOLE LOG app_platform: linux (/index.html)")

    def tearDown(self):
        self.app.stop()
        self.watcher.terminate()
        self.watcher.wait(timeout=10)
        self.watcher.stdout.close()

    def second_start(self, *args):
        done = subprocess.run([BINARY, *args], env=self.app.env, capture_output=True, text=True,
                              timeout=tovik_e2e.PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)

    def hide_main(self):
        wid = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        close_window(wid)
        self.app.wait_for_line("window hidden", "main")

    def main_visible(self):
        return tovik_e2e.x_windows_of(self.app.pid).get("main", False)

    def test_deep_link_is_forwarded_and_main_shown(self):
        self.hide_main()
        self.assertFalse(self.main_visible())
        self.second_start("tovik://oauth/callback?x=1")
        self.app.wait_for_line("deep link received")
        self.assertIn('url=tovik://oauth/callback?x=...', self.app.output[-1])
        self.app.wait_for_line("window shown", "main")
        self.assertTrue(self.main_visible())

    def test_other_second_starts_only_show_main(self):
        for args in ([], ["tovik://a", "tovik://b"], ["https://example.com/"]):
            with self.subTest(args=args):
                self.hide_main()
                self.second_start(*args)
                self.app.wait_for_line("window shown", "main")
                self.assertTrue(self.main_visible())
                self.assertFalse(any("deep link received" in line for line in self.app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
