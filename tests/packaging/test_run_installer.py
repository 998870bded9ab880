"""The per-user installer (the .run file the packaging target makes), run as a user would and as the update
hand-over does, on a sandboxed home: install, update over it, an update stopped half-way, the restart, and arguments
it does not know. Each installed program is started under Xvfb."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installed  # noqa: E402
from installed import tovik_e2e  # noqa: E402

RUN = os.environ.get("TOVIK_INSTALLER_RUN", "")

# A stand-in for "ln" that ends the installer calling it (its parent) at once, as a power cut or a kill would: the
# installer links the new version in only after it has copied it in full.
KILLING_LN = """#!/bin/sh
kill -KILL $PPID
exit 1
"""


class RunInstaller(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(RUN), f"no installer at {RUN!r} (build the target package-installers)")
        self.root = tempfile.mkdtemp(prefix="tovik-run-")
        self.env = installed.user_env(self.root)
        self.home = self.env["HOME"]
        self.data = os.path.join(self.home, ".local", "share")
        self.install_root = os.path.join(self.data, "vantor-tovik")
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        tovik_e2e.end_processes(tovik_e2e.pids_running(self.root))
        shutil.rmtree(self.root, ignore_errors=True)

    def run_installer(self, *args, env=None, stdin=""):
        return subprocess.run([RUN, *args], env=env or self.env, input=stdin, capture_output=True, text=True,
                              cwd=self.home, timeout=300)

    def current(self):
        """The version folder "current" names, as a full path."""
        return os.path.join(self.install_root, os.readlink(os.path.join(self.install_root, "current")))

    def version_folders(self):
        return sorted(n for n in os.listdir(self.install_root) if n.startswith("app-"))

    def start(self, folder):
        app, folders = installed.start_installed(os.path.join(self.install_root, "current", "Tovik"), self.env,
                                                 cwd=self.home)
        self.apps.append(app)
        # The installed program finds its agent core beside it, as an installation lays it out.
        folder = os.path.realpath(folder)
        self.assertEqual(folders["project_root"], folder)
        self.assertEqual(folders["vantor_core_dir"], os.path.join(folder, "vantor-agent"))
        return app

    def test_install_then_update_replaces_the_version_folder(self):
        first = self.run_installer("/P")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertIn("is installed in " + self.install_root, first.stdout)
        old = self.current()
        self.assertEqual(self.version_folders(), [os.path.basename(old)])
        self.assertTrue(os.access(os.path.join(old, "Tovik"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(old, "vantor-agent", "acp_adapter", "entry.py")))

        # The menu entry starts the installed program through the stable link and handles "tovik:" links.
        with open(os.path.join(self.data, "applications", "tovik.desktop")) as f:
            entry = f.read().splitlines()
        exe = os.path.join(self.install_root, "current", "Tovik")
        self.assertIn(f'Exec="{exe}" %u', entry)
        self.assertIn("MimeType=x-scheme-handler/tovik;", entry)
        self.assertIn("Icon=tovik", entry)
        for size in ("32x32", "128x128", "256x256"):
            with open(os.path.join(self.data, "icons", "hicolor", size, "apps", "tovik.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        validate = subprocess.run(["desktop-file-validate", os.path.join(self.data, "applications", "tovik.desktop")],
                                  capture_output=True, text=True)
        self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)
        self.start(old).stop()

        second = self.run_installer("/UPDATE", "/P")
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        new = self.current()
        self.assertNotEqual(new, old)
        self.assertFalse(os.path.exists(old), "the previous version's folder is still there")
        self.assertEqual(self.version_folders(), [os.path.basename(new)])
        self.start(new)

    def test_update_stopped_after_copying_leaves_the_old_version_working(self):
        self.assertEqual(self.run_installer("/P").returncode, 0)
        old = self.current()

        tools = os.path.join(self.root, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "ln"), "w") as f:
            f.write(KILLING_LN)
        os.chmod(os.path.join(tools, "ln"), stat.S_IRWXU)
        env = dict(self.env, PATH=tools + os.pathsep + self.env["PATH"])
        stopped = self.run_installer("/UPDATE", "/P", env=env)
        self.assertNotEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
        self.assertIn("copying Tovik", stopped.stdout)
        # The new copy is there in full but nothing points at it; the old version is untouched and starts.
        self.assertEqual(self.current(), old)
        self.assertEqual(len(self.version_folders()), 2)
        self.start(old).stop()

        # The next update takes the half-done copy away.
        done = self.run_installer("/UPDATE", "/P")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.version_folders(), [os.path.basename(self.current())])
        self.assertFalse(os.path.exists(old))

    def test_restart_starts_the_installed_program(self):
        env = dict(self.env, XDG_DATA_HOME=os.path.join(self.root, "elsewhere"))
        self.install_root = os.path.join(self.root, "elsewhere", "vantor-tovik")
        # As the update hand-over starts it: the installer's output is read line by line while the program it
        # starts writes to the same stream.
        installer = tovik_e2e.App(RUN, env=env, args=("/UPDATE", "/P", "/R"), cwd=self.home)
        self.apps.append(installer)
        installer.wait_for_line("is installed in " + self.install_root)
        installer.wait_for_line("starting Tovik")
        self.assertEqual(installer.proc.wait(timeout=120), 0)
        installer.wait_for_line(installed.VERSION_LINE)
        exe_folder = self.current()
        tovik_e2e.wait_until(lambda: tovik_e2e.pids_running(exe_folder), "the restarted program")
        (pid,) = tovik_e2e.pids_running(exe_folder)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(pid).get("main"), "the restarted program's window")
        self.assertFalse(os.path.exists(os.path.join(self.data, "vantor-tovik")), "installed below ~/.local/share")

    def test_refuses_what_it_does_not_know(self):
        cases = [
            (("/X",), 'unknown argument "/X"'),
            (("/P", "/update"), 'unknown argument "/update"'),
            (("/UPDATE", "/P", "now"), 'unknown argument "now"'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_installer(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertIn("nothing was changed", result.stderr)
                self.assertFalse(os.path.exists(self.install_root))
                self.assertFalse(os.path.exists(os.path.join(self.data, "applications")))

    def test_asks_before_installing(self):
        for answer, installs in (("n\n", False), ("", False), ("y\n", True)):
            with self.subTest(answer=answer):
                result = self.run_installer(stdin=answer)
                self.assertIn("Install Tovik", result.stdout)
                self.assertEqual(result.returncode == 0, installs, result.stdout + result.stderr)
                self.assertEqual(os.path.islink(os.path.join(self.install_root, "current")), installs)


if __name__ == "__main__":
    unittest.main()
