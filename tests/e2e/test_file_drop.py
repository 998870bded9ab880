"""Files dropped on "main" from another program: a GTK drag source (tests/support/drag_source_main.cpp), driven by
xdotool, drags a PNG and then a folder onto the window. The shell hands the page their paths; the PNG is staged and
shown with its thumbnail, the folder is refused in plain words. On the Agents screen a release manifest's JSON file
fills the install form, and a file that holds no manifest is refused in plain words."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")
BUILD = os.environ.get("TOVIK_BINARY_DIR", "")
DRAG_SOURCE = os.path.join(BUILD, "tests", "tovik_drag_source")


def png(width, height, rgb):
    """A PNG file of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class DropOnMain(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="tovik-e2e-drop-")
        self.image = os.path.join(self.files, "cat.png")
        with open(self.image, "wb") as f:
            f.write(png(300, 200, (220, 120, 40)))
        self.folder = os.path.join(self.files, "Holiday Photos")
        os.makedirs(self.folder)
        self.app = tovik_e2e.App(BINARY)
        self.sources = []

    def tearDown(self):
        for s in self.sources:
            if s.poll() is None:
                s.terminate()
                s.wait(timeout=10)
        self.app.stop()
        shutil.rmtree(self.files, ignore_errors=True)

    def drag(self, path, to_x, to_y):
        """Drags path from a fresh drag source at the screen's top-left corner to a point of the screen."""
        source = subprocess.Popen([DRAG_SOURCE, path], stdout=subprocess.PIPE, text=True)
        self.sources.append(source)
        self.assertEqual(source.stdout.readline().strip(), "drag-source ready")
        tovik_e2e.xdotool("mousemove", 80, 80)
        tovik_e2e.xdotool("mousedown", 1)
        # Past the drag threshold in small steps, then across to the target, as a hand would.
        for step in range(1, 11):
            tovik_e2e.xdotool("mousemove", 80 + step * 4, 80 + step * 4)
            time.sleep(0.02)
        for step in range(1, 21):
            tovik_e2e.xdotool("mousemove", 120 + (to_x - 120) * step // 20, 120 + (to_y - 120) * step // 20)
            time.sleep(0.03)
        time.sleep(0.3)
        tovik_e2e.xdotool("mouseup", 1)
        self.assertEqual(source.stdout.readline().strip(), "drag-source done")
        source.terminate()
        source.wait(timeout=10)
        source.stdout.close()

    def middle_of_main(self):
        """The main window's X id and the middle of it on the screen."""
        main = tovik_e2e.x_window_ids_of(self.app.pid)["main"]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(main)], capture_output=True,
                                  text=True, check=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        return main, int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2

    def test_png_attached_with_thumbnail_folder_refused(self):
        app = self.app
        app.wait_for_line("app_platform: linux (/index.html)")
        main, x, y = self.middle_of_main()

        self.drag(self.image, x, y)
        app.wait_for_line("E2E attached cat.png")
        app.wait_for_line("E2E thumbnail cat.png")

        self.drag(self.folder, x, y)
        app.wait_for_line("E2E drop-refused", '"Holiday Photos" is a folder; only files can be attached.')
        time.sleep(0.3)  # the error line painted
        tovik_e2e.screenshot(tovik_e2e.artifact_path("file-drop.png"), main)

        staged = os.path.join(app.env["XDG_CONFIG_HOME"], "media", "outbound")
        self.assertEqual(len(os.listdir(staged)), 1)
        self.assertTrue(os.path.isdir(self.folder))
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


    def test_manifest_file_fills_the_agents_form(self):
        app = self.app
        manifest = {"componentId": "agent/demo", "version": "1.2.0",
                    "artifact": {"url": "http://127.0.0.1:9/demo.zip", "sha512": "ab" * 64}}
        release = os.path.join(self.files, "demo release.json")
        with open(release, "w") as f:
            json.dump(manifest, f, indent=2)
        notes = os.path.join(self.files, "notes.txt")
        with open(notes, "w") as f:
            f.write("not a manifest")
        # The page's keys work once it is mounted (the agent's status shown), not as soon as its script runs: on a
        # loaded machine keys pressed in between were lost.
        app.wait_for_line("E2E agent idle")
        main, x, y = self.middle_of_main()
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")

        self.drag(notes, x, y)
        app.wait_for_line("E2E manifest-refused", '"notes.txt" is not a release manifest (it is not valid JSON)')
        self.drag(release, x, y)
        app.wait_for_line("E2E manifest-dropped demo release.json agent/demo 1.2.0")
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the filled form painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("agents-manifest-drop.png"), main)
        self.assertFalse(any("Nothing was taken: drop files on the Chat screen" in line for line in app.output))
        # Nothing went to the chat's attachments.
        staged = os.path.join(app.env["XDG_CONFIG_HOME"], "media", "outbound")
        self.assertEqual(os.listdir(staged) if os.path.isdir(staged) else [], [])
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))


if __name__ == "__main__":
    unittest.main()
