"""The pet in the real program: a running turn in the chat makes "main" push a busy state; "Show the pet" (Alt+P)
opens the overlay, whose page draws the pushed state with its activity line. Input goes through the X server as a
user's would (xdotool); the screenshot is kept."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")


def bubble_pixels(wid):
    """How many pixels of the window are the pet's speech bubble (pure white): none while the pet says nothing."""
    raw = subprocess.run(["xwd", "-silent", "-id", str(wid)], capture_output=True).stdout
    if len(raw) < 100:
        return 0
    header_size = int.from_bytes(raw[0:4], "big")
    ncolors = int.from_bytes(raw[76:80], "big")
    pixels = raw[header_size + ncolors * 12:]
    return sum(1 for i in range(0, len(pixels) - 3, 4) if pixels[i:i + 3] == b"\xff\xff\xff")


class PetPage(unittest.TestCase):
    def setUp(self):
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def seen(self, needle):
        """Waits for a line unless one went by already (the windows' pages print in no fixed order)."""
        if not any(needle in line for line in self.app.output):
            self.app.wait_for_line(needle)

    def test_pet_opens_and_shows_a_pushed_busy_state(self):
        app = self.app
        self.seen("app_platform: linux (/index.html)")
        self.seen("E2E agent idle")
        self.seen("E2E pet-ready /pet-overlay")
        self.assertFalse(tovik_e2e.x_windows_of(app.pid).get("pet-overlay"), "the pet is hidden at start")
        tovik_e2e.click(tovik_e2e.x_window_ids_of(app.pid)["main"], 640, 740)  # the page takes the keyboard

        # A turn that runs until it is cancelled.
        tovik_e2e.keys("alt+a")
        app.wait_for_line("E2E agent ready")
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session chat-1")
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("please wait for cancel")
        tovik_e2e.keys("Return")
        app.wait_for_line("E2E pet-state busy")

        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.keys("alt+p")
        app.wait_for_line("E2E pet-setting shown")
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("pet-overlay"), "the pet on screen")
        # Shown, the pet gets the current state again; once the answer streams it says so.
        app.wait_for_line("E2E pet-state busy Answering")
        pet = tovik_e2e.x_window_ids_of(app.pid)["pet-overlay"]
        tovik_e2e.wait_until(lambda: bubble_pixels(pet) > 200, "the pet's speech bubble on screen")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("pet-busy.png"), pet)
        tovik_e2e.screenshot(tovik_e2e.artifact_path("pet-busy-screen.png"))

        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))
        self.assertFalse(any("Could not" in line and "pet" in line for line in app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
