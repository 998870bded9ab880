"""The per-user installer (the .run file the packaging target makes), run as a user would and as the update
hand-over does, on a sandboxed home: install, update over it, an update stopped half-way, the restart, and arguments
it does not know. Each installed program is started under Xvfb."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installed  # noqa: E402
from installed import tovik_e2e  # noqa: E402

RUN = os.environ.get("TOVIK_INSTALLER_RUN", "")
# The version the installer holds (its file is Tovik-<version>-x86_64.run).
VERSION = os.path.basename(RUN).removeprefix("Tovik-").removesuffix("-x86_64.run")

# A stand-in for "ln" that ends the installer calling it at once, as a power cut or a kill would (the installer and
# the subshell it runs the command in): the installer links the new version in only after it has copied it in full.
KILLING_LN = """#!/bin/sh
pid=$PPID
while [ "$pid" -gt 1 ]; do
  parent=$(sed 's/.*) //' /proc/$pid/stat | cut -d' ' -f2)
  case "$(tr '\\0' ' ' </proc/$pid/cmdline)" in *install.sh*) kill -KILL "$pid" ;; esac
  pid=$parent
done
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

    def state_link(self, env):
        """Where the installer links the program from when the data folder's path cannot stand in a menu entry."""
        state = env.get("XDG_STATE_HOME") or os.path.join(env["HOME"], ".local", "state")
        return os.path.join(state, "vantor-tovik", "Tovik")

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
        # Bare, as every reader of desktop entries takes it: the simplest (xdg-open's own) cannot read quotes.
        exe = os.path.join(self.install_root, "current", "Tovik")
        self.assertIn(f"Exec={exe} %u", entry)
        self.assertIn("MimeType=x-scheme-handler/tovik;", entry)
        self.assertIn("Icon=tovik", entry)
        for size in ("32x32", "48x48", "128x128", "256x256"):
            with open(os.path.join(self.data, "icons", "hicolor", size, "apps", "tovik.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        validate = subprocess.run(["desktop-file-validate", os.path.join(self.data, "applications", "tovik.desktop")],
                                  capture_output=True, text=True)
        self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)
        running = self.start(old)

        # A "tovik:" link reaches it through xdg-open on a desktop xdg-open does not know (its generic mode), which
        # runs the menu entry's Exec line as it reads it.
        generic = {k: v for k, v in self.env.items()
                   if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER")}
        opened = subprocess.run(["xdg-open", "tovik://open?from=xdg-open"], env=generic, cwd=self.home,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        running.wait_for_line("second start")

        # An update while it runs keeps the folder it runs from; the next run after it has ended removes it.
        second = self.run_installer("/UPDATE", "/P")
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        new = self.current()
        self.assertNotEqual(new, old)
        self.assertIn("keeping the previous version", second.stdout)
        self.assertTrue(os.path.isfile(os.path.join(old, "vantor-agent", "acp_adapter", "entry.py")))
        self.assertIsNone(running.proc.poll())
        running.stop()
        tovik_e2e.wait_until(lambda: not tovik_e2e.pids_running(old), "the old version's processes to end")
        third = self.run_installer("/UPDATE", "/P")
        self.assertEqual(third.returncode, 0, third.stdout + third.stderr)
        newest = self.current()
        self.assertFalse(os.path.exists(old), "the previous version's folder is still there")
        self.assertEqual(self.version_folders(), [os.path.basename(newest)])
        self.start(newest)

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
        # A "%" in the data folder's path is doubled in the menu entry, which stays valid.
        data = os.path.join(self.root, "else%where")
        env = dict(self.env, XDG_DATA_HOME=data, ARCHIVE_DIR="/from/the/user", USER_PWD="/from/the/user")
        self.install_root = os.path.join(data, "vantor-tovik")
        # The image-understanding entry an earlier version wrote, naming its version folder, which an update removed.
        gone = os.path.join(self.install_root, "app-0.5.4.Zz99Yy", "vantor-agent")
        os.makedirs(os.path.join(self.home, ".tovik"))
        with open(os.path.join(self.home, ".tovik", "config.yaml"), "w") as f:
            f.write(f"mcp_servers:\n  tovik_vision:\n    command: {gone}/.venv/bin/python\n"
                    f"    args: [{gone}/mcp/tovik_vision_server.py]\n    timeout: 120\n")
        # As the update hand-over starts it: the installer's output is read line by line while the program it
        # starts writes to the same stream. The user's umask is not the archive's.
        umask = os.umask(0o027)
        try:
            installer = tovik_e2e.App(RUN, env=env, args=("/UPDATE", "/P", "/R"), cwd=self.home)
        finally:
            os.umask(umask)
        self.apps.append(installer)
        installer.wait_for_line("is installed in " + self.install_root)
        installer.wait_for_line("starting Tovik")
        self.assertEqual(installer.proc.wait(timeout=120), 0)
        # At its start it points the entry at its own agent core, through the link that outlives the next update.
        installer.wait_for_line("MCP config of tovik_vision pointed at the running agent core")
        installer.wait_for_line(installed.VERSION_LINE)
        exe_folder = self.current()
        tovik_e2e.wait_until(lambda: tovik_e2e.programs_running(exe_folder), "the restarted program")
        (pid,) = tovik_e2e.programs_running(exe_folder)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(pid).get("main"), "the restarted program's window")
        self.assertFalse(os.path.exists(os.path.join(self.data, "vantor-tovik")), "installed below ~/.local/share")

        # The started program holds nothing of the installer: not its lock, not the archive's variables (the user's
        # own, of the same names, go too: the archive set its own over them), and it has the user's umask.
        descriptors = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")
                       if os.path.exists(f"/proc/{pid}/fd/{fd}")]
        self.assertFalse([d for d in descriptors if d.endswith(".install-lock")], descriptors)
        with open(f"/proc/{pid}/environ", "rb") as f:
            names = {item.split(b"=", 1)[0] for item in f.read().split(b"\0") if item}
        self.assertFalse(names & {b"ARCHIVE_DIR", b"USER_PWD"})
        with open(f"/proc/{pid}/status") as f:
            self.assertIn("Umask:\t0027", f.read().splitlines())

        with open(os.path.join(self.home, ".tovik", "config.yaml")) as f:
            config = f.read()
        core = os.path.join(self.install_root, "current", "vantor-agent")
        self.assertIn(f"command: {core}/.venv/bin/python", config)
        self.assertIn(f"{core}/mcp/tovik_vision_server.py", config)
        self.assertIn("timeout: 120", config)

        # A "%" in the data folder's path: the menu entry names the program through a link in the state folder,
        # whose path every reader takes as it stands; the link leads through "current".
        entry_path = os.path.join(data, "applications", "tovik.desktop")
        with open(entry_path) as f:
            entry = f.read().splitlines()
        link = self.state_link(env)
        self.assertIn(f"Exec={link} %u", entry)
        self.assertEqual(os.readlink(link), os.path.join(self.install_root, "current", "Tovik"))
        validate = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)

    def test_check_changes_nothing_and_refuses_what_cannot_be_installed(self):
        checked = self.run_installer("/CHECK")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("can be installed in " + self.install_root, checked.stdout)
        self.assertFalse(os.path.exists(self.install_root))
        self.assertFalse(os.path.exists(os.path.join(self.data, "applications")))

        # A data folder that is a file: a sentence, nothing changed.
        blocked = os.path.join(self.root, "blocked")
        with open(blocked, "w"):
            pass
        for args in (("/CHECK",), ("/P",)):
            with self.subTest(args=args):
                result = self.run_installer(*args, env=dict(self.env, XDG_DATA_HOME=blocked))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"Tovik installer: {blocked} is not a folder, so Tovik cannot be installed below it",
                              result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.data, "applications")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root: it mounts a small file system (mount) as the data folder")
    def test_update_that_cannot_be_installed_starts_the_installed_version_again_with_the_reason(self):
        # The data folder on a file system with room for one version and not for a second, in a mount namespace of
        # the installers' own; the program started again stays in it.
        size_kb = int(re.search(r"Uncompressed size: (\d+) KB", subprocess.run(
            [RUN, "--info"], capture_output=True, text=True, check=True).stdout).group(1)) + 4096
        script = (f'mount -t tmpfs -o size={size_kb}k tmpfs "$1" || exit 90\n'
                  '"$2" /P || exit 91\n'
                  'exec "$2" /UPDATE /P /R\n')
        data = os.path.join(self.home, ".local", "share")
        os.makedirs(data)
        installer = tovik_e2e.App("unshare", env=self.env, cwd=self.home,
                                  args=("-m", "--propagation", "private", "sh", "-c", script, "sh", data, RUN))
        self.apps.append(installer)
        installer.wait_for_line("Tovik installer: Tovik " + VERSION + " is installed in " + self.install_root)
        line = installer.wait_for_line("Tovik installer: there is not enough space in ")
        self.assertIn(f"; Tovik {VERSION} is still installed", line)
        self.assertEqual(installer.proc.wait(timeout=120), 1)
        installer.wait_for_line("starting Tovik")
        shown = installer.wait_for_line("the update could not be installed")
        self.assertIn(f"The update to {VERSION} could not be installed: there is not enough space in ", shown)
        self.assertIn(f"Tovik {VERSION} is still installed.", shown)
        installer.wait_for_line(installed.VERSION_LINE)

    def test_menu_entry_and_link_handler_work_whatever_the_data_folders_path_holds(self):
        # A "tovik:" link and the menu entry reach the installed program through GLib (gio) and through xdg-open on a
        # desktop it does not know (its generic mode, which reads the Exec line word by word). The running program
        # takes each later start as a second start.
        generic_names = ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                         "XDG_SESSION_DESKTOP", "BROWSER")
        # xdg-open's generic mode splits the list of data folders at blanks, so it finds no menu entry in a folder
        # whose path holds one: that folder is left to GLib.
        cases = [("per%cent", True), ("with space", False), ("both% of them", False)]
        for name, generic in cases:
            with self.subTest(data=name):
                data = os.path.join(self.root, name)
                env = dict(self.env, XDG_DATA_HOME=data)
                installed_in = os.path.join(data, "vantor-tovik")
                result = self.run_installer("/P", env=env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                entry = os.path.join(data, "applications", "tovik.desktop")
                validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)

                launched = tovik_e2e.App("gio", env=env, args=("launch", entry), cwd=self.home)
                self.apps.append(launched)
                launched.wait_for_line(installed.VERSION_LINE)
                folder = os.path.join(installed_in, os.readlink(os.path.join(installed_in, "current")))
                tovik_e2e.wait_until(lambda: tovik_e2e.programs_running(folder), "the program the menu entry started")
                (pid,) = tovik_e2e.programs_running(folder)

                opens = [["gio", "open", "tovik://open?from=gio"]]
                if generic:
                    opens.append(["xdg-open", "tovik://open?from=xdg-open"])
                for args in opens:
                    opened = subprocess.run(args, env={k: v for k, v in env.items() if k not in generic_names},
                                            cwd=self.home, capture_output=True, text=True, timeout=120)
                    self.assertEqual(opened.returncode, 0, f"{args}: {opened.stdout}{opened.stderr}")
                    launched.wait_for_line("second start")
                # With its web processes, which write below the data folder until they end.
                tovik_e2e.end_processes(tovik_e2e.descendants(pid))

    def test_another_installer_at_work(self):
        self.assertEqual(self.run_installer("/P").returncode, 0)
        old = self.current()
        lock = os.path.join(self.install_root, ".install-lock")
        # In a group of its own, ended as a whole: the command holds the lock too.
        holder = subprocess.Popen(["flock", lock, "sh", "-c", "echo held; exec sleep 3600"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(holder.stdout.readline(), "held\n")
            # The check says so, and changes nothing.
            checked = self.run_installer("/CHECK")
            self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
            self.assertIn(f"Tovik installer: another Tovik installer is working in {self.install_root}\n",
                          checked.stderr)
            # The update the program handed over to: refused, and the installed version is started again and told
            # why.
            installer = tovik_e2e.App(RUN, env=self.env, args=("/UPDATE", "/P", "/R"), cwd=self.home)
            self.apps.append(installer)
            line = installer.wait_for_line("Tovik installer: another Tovik installer is working in ")
            self.assertIn(f"; Tovik {VERSION} is still installed", line)
            self.assertEqual(installer.proc.wait(timeout=120), 1)
            installer.wait_for_line("starting Tovik")
            shown = installer.wait_for_line("the update could not be installed")
            self.assertIn(f"The update to {VERSION} could not be installed: another Tovik installer is working in "
                          f"{self.install_root}", shown)
            installer.wait_for_line(installed.VERSION_LINE)
            self.assertEqual(self.current(), old)
            self.assertEqual(self.version_folders(), [os.path.basename(old)])
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            holder.stdout.close()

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
