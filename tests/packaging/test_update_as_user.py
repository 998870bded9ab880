"""The per-user installation updated through the page by an ordinary user: an account of the test's own, not root.
The installer, the installed program, its session bus and what the program starts all run under that user's id.

The installers are the packaging target's .run file packed again with an agent core as a real one ships: its Python
runtime (".python", here a link to the machine's interpreter), its own environment (".venv") and the
image-understanding server. They are packed twice, as Tovik 0.5.5 (installed first) and as Tovik 0.5.6 (the update
the stand-in update host announces in latest.json and serves signed with the test key); both hold this build's
program, which calls itself 0.5.5 either way: "0.5.6" is the same program under a newer installer's version, as the
page's update test announces this build's installer as 9.0.0.

- An update that works: an agent package installed under 0.5.5 starts again under 0.5.6, although the installer
  removed the version folder the agent was set up in; the image-understanding entry of config.yaml, which named that
  folder (the user is signed out, so no sign-in writes it again), names files that exist.
- An update whose installer fails after the program quit for it, because the disk filled meanwhile (the stand-in chat
  agent fills it as the program stops it, after the installer's check): 0.5.5 runs again and shows why."""
import glob
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installed  # noqa: E402
from installed import tovik_e2e  # noqa: E402

RUN = os.environ.get("TOVIK_INSTALLER_RUN", "")
FIXTURES = os.path.abspath(tovik_e2e.FIXTURES)
# The interpreter every user can run (the test's own may live in root's home).
SYSTEM_PYTHON = "/usr/bin/python3"
USER_PATH = "/usr/local/bin:/usr/bin:/bin"
OLD, NEW = "0.5.5", "0.5.6"
# The installer's line once it has installed a version.
INSTALLED_IN = "Tovik installer: Tovik {} is installed in {}"

# Run as root in a mount namespace of its own: the data folder becomes a tmpfs of the given size owned by the user,
# then the rest runs as the user (sh -c "$@").
IN_OWN_MOUNTS = """mount -t tmpfs -o "size=${2}k,mode=0755,uid=$3,gid=$4" tmpfs "$1" || exit 90
user="--reuid=$3" group="--regid=$4"
shift 4
exec setpriv "$user" "$group" --clear-groups -- sh -c "$@"
"""
# As the user: install, give the stand-in chat agent its scenario, start the installed program.
INSTALL_AND_START = """"$1" /P || exit 91
cp "$2" "$3" || exit 92
exec "$4"
"""


def uncompressed_kb(run):
    info = subprocess.run([run, "--info"], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Uncompressed size: (\d+) KB", info).group(1))


def make_installers(folder):
    """Unpacks the .run file, gives its agent core what a shipped core holds and this checkout's stand-in chat agent,
    and packs it again as OLD and NEW (uncompressed: quicker to make and to unpack). Answers {version: path}."""
    stage = os.path.join(folder, "stage")
    subprocess.run([RUN, "--noexec", "--quiet", "--target", stage], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    core = os.path.join(stage, "app", "vantor-agent")
    shutil.rmtree(os.path.join(core, "acp_adapter"))
    shutil.copytree(os.path.join(FIXTURES, "fake_acp_core", "acp_adapter"), os.path.join(core, "acp_adapter"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    os.makedirs(os.path.join(core, ".python", "bin"))
    os.symlink(SYSTEM_PYTHON, os.path.join(core, ".python", "bin", "python"))
    os.makedirs(os.path.join(core, ".venv", "bin"))
    os.symlink("../../.python/bin/python", os.path.join(core, ".venv", "bin", "python"))
    with open(os.path.join(core, ".venv", "pyvenv.cfg"), "w") as f:
        f.write(f"home = {os.path.dirname(SYSTEM_PYTHON)}\ninclude-system-site-packages = false\n")
    os.makedirs(os.path.join(core, "mcp"))
    with open(os.path.join(core, "mcp", "tovik_vision_server.py"), "w") as f:
        f.write('"""A stand-in for the image-understanding server."""\n')
    with open(os.path.join(stage, "install.sh")) as f:
        script = f.read()
    made = {}
    for version in (OLD, NEW):
        with open(os.path.join(stage, "install.sh"), "w") as f:
            f.write(re.sub(r'^version="[^"]*"$', f'version="{version}"', script, count=1, flags=re.M))
        out = os.path.join(folder, f"Tovik-{version}-x86_64.run")
        subprocess.run(["makeself", "--quiet", "--nox11", "--keep-umask", "--sha256", "--nocomp", "--tar-quietly",
                        stage, out, f"Tovik {version}", "./install.sh"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        made[version] = out
    shutil.rmtree(stage)
    return made


def uid_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Uid:")).split()[1])


def pids_of_user(uid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if uid_of(int(entry)) == uid:
                    found.append(int(entry))
            except (OSError, StopIteration):
                pass
    return found


def end_processes_of_user(uid):
    """Ends every process of uid and waits until none is left: those started while the first ones end (a web process
    being spawned as the program was told to end) and zombies not yet reaped, which userdel counts as the user's."""
    def none_left():
        alive = [pid for pid in pids_of_user(uid) if not tovik_e2e.gone(pid)]
        if alive:
            tovik_e2e.end_processes(alive)
        return not pids_of_user(uid)
    tovik_e2e.wait_until(none_left, "every process of the test's user ended", timeout=120)


def dialog_of(pid, parent):
    """A dialog window of the process, shown and transient for the window parent; else None."""
    return next((w for w in tovik_e2e.shown_windows(pid) if tovik_e2e.transient_for(w) == parent), None)


def painted(wid):
    """Whether the window shows more than black, the colour of a window not drawn yet."""
    return any(any(row) for row in tovik_e2e.capture(wid)[2])


class UpdateAsUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it makes a system user of its own (useradd) and mounts its data "
                                    "folder (mount)")
        if not os.path.isfile(RUN):
            raise AssertionError(f"no installer at {RUN!r} (build the target package-installers)")
        # Below it: the installers and the agent package, served by the stand-in update host; readable by the user.
        cls.served = tempfile.mkdtemp(prefix="tovik-user-update-served-")
        os.chmod(cls.served, 0o755)
        try:
            cls.installers = make_installers(cls.served)
            # The stand-in agent backend runs as the user: it is copied here, since the checkout may lie below a
            # folder that only root may enter (a clone in a temporary folder of its own, root's home).
            cls.agent_backend = os.path.join(cls.served, "fake_agent_backend")
            shutil.copytree(os.path.join(FIXTURES, "fake_agent_backend"), cls.agent_backend,
                            ignore=shutil.ignore_patterns("__pycache__"))
            for folder, _, files in os.walk(cls.agent_backend):
                os.chmod(folder, 0o755)
                for name in files:
                    os.chmod(os.path.join(folder, name), 0o644)
            cls.server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "update_server.py"), cls.served],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            cls.base = f"http://127.0.0.1:{json.loads(cls.server.stdout.readline())['port']}/"
            update = cls.installers[NEW]
            subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, "update", "test_key.sec"), "-m", update,
                            "-t", "tovik e2e installer"], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(cls.served, "latest.json"), "w") as f:
                json.dump({"version": NEW, "notes": "A newer one.", "url": cls.base + os.path.basename(update)}, f)
            # The agent: the stand-in backend (a stub "uvicorn" package) on a port of its own, run by the package's
            # interpreter link.
            cls.agent_port = tovik_e2e.free_port()
            manifest = {"manifestVersion": 1, "agentId": "demo", "version": "1.0.0", "requires": {"app": ">=0.1.0"},
                        "launch": {"module": "demo_agent:app", "port": cls.agent_port, "fixedPort": True}}
            made = subprocess.run([sys.executable, os.path.join(FIXTURES, "make_packages.py"), "--package",
                                   os.path.join(cls.served, "demo-1.0.0.zip"), json.dumps(manifest)], check=True,
                                  capture_output=True, text=True)
            cls.release = json.dumps({"componentId": "agent/demo", "version": "1.0.0",
                                      "artifact": {"url": cls.base + "demo-1.0.0.zip",
                                                   "sha512": json.loads(made.stdout)["sha512"]}},
                                     separators=(",", ":"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        server = getattr(cls, "server", None)
        if server:
            server.stdin.close()
            server.wait()
            server.stdout.close()
        shutil.rmtree(cls.served, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovik-user-update-")
        os.chmod(self.root, 0o755)
        self.apps = []
        self.logs = []
        self.user = f"tovik-e2e-{os.getpid()}"
        self.env = installed.user_env(self.root)
        self.home = self.env["HOME"]
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", self.home,
                        "--shell", "/usr/sbin/nologin", self.user], check=True)
        entry = pwd.getpwnam(self.user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.as_user = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"]
        self.data = os.path.join(self.home, ".local", "share")
        os.makedirs(self.data)
        os.makedirs(self.env["VANTOR_TOVIK_LOG_DIR"])
        self.installer_log = os.path.join(self.env["VANTOR_TOVIK_LOG_DIR"], "update-installer.log")
        for folder, subs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in subs + files]:
                os.lchown(name, self.uid, self.gid)
        self.install_root = os.path.join(self.data, "vantor-tovik")
        # Nothing of root's: its own path, names and session bus.
        for name in [k for k, v in self.env.items() if v.startswith("/root")]:
            del self.env[name]
        self.env.update({"PATH": USER_PATH, "USER": self.user, "LOGNAME": self.user,
                         "VANTOR_TOVIK_UPDATE_URL": self.base,
                         "PYTHONPATH": self.agent_backend})
        self.bus = subprocess.Popen(self.as_user + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                    "--print-address=1"],
                                    env=self.env, stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()

    def tearDown(self):
        for log in self.logs:
            log.stop()
        for app in self.apps:
            app.stop()
        self.bus.terminate()
        self.bus.wait()
        self.bus.stdout.close()
        end_processes_of_user(self.uid)
        subprocess.run(["userdel", self.user], check=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, program, *args):
        app = tovik_e2e.App(program, env=self.env, args=args, cwd=self.home)
        self.apps.append(app)
        return app

    def assert_runs_as_user(self, pid):
        self.assertEqual(uid_of(pid), self.uid, f"process {pid} does not run as {self.user}")

    def current(self, within=""):
        """The version folder "current" names (seen from the file system of the process whose root is within)."""
        return os.path.join(self.install_root, os.readlink(within + os.path.join(self.install_root, "current")))

    def wait_for_restarted(self, app, folder):
        """The program the installer started from folder, once its page says its version and its main window is on
        the screen; its lines come through the installer's log (app)."""
        app.wait_for_line("Tovik installer: starting Tovik")
        app.wait_for_line(installed.VERSION_LINE + OLD)
        tovik_e2e.wait_until(lambda: tovik_e2e.programs_running(folder), "the restarted program")
        (pid,) = tovik_e2e.programs_running(folder)
        self.assert_runs_as_user(pid)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(pid).get("main"), "the restarted program's window")
        return pid

    def download_through_the_page(self, app):
        """Settings: check, download."""
        tovik_e2e.keys("alt+t")
        app.wait_for_line("E2E screen settings")
        tovik_e2e.click_when_still(app, "update-check", then="E2E update-available " + NEW)
        tovik_e2e.click_when_still(app, "update-download", then="E2E update-ready " + NEW)

    def update_through_the_page(self, app, before_click=None):
        """Settings: check, download, install; the program quits for the installer. Answers the lines of the
        installer's log, where the installer and the program it starts write (before_click: see click_to_quit)."""
        self.download_through_the_page(app)
        self.assertEqual(installed.click_to_quit(app, "update-install", before_click), 0)
        log = installed.FileLines(self.installer_log)
        self.logs.append(log)
        return log

    def seen_or_wait(self, app, needle, since):
        """A line that may already have gone by (after the output's index since) while the test waited for another."""
        app.drain()
        seen = [line for line in app.output[since:] if needle in line]
        return seen[0] if seen else app.wait_for_line(needle)

    def test_agent_and_vision_entry_outlive_the_update(self):
        first = subprocess.run(self.as_user + [self.installers[OLD], "/P"], env=self.env, cwd=self.home,
                               capture_output=True, text=True, timeout=tovik_e2e.PATIENCE)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        old = self.current()
        self.assertTrue(os.path.basename(old).startswith(f"app-{OLD}."), old)
        self.assertEqual(os.stat(os.path.join(old, "Tovik")).st_uid, self.uid, "the installer did not run as the user")
        stable_core = os.path.join(self.install_root, "current", "vantor-agent")

        # The image-understanding entry as versions before this one wrote it, through the version folder; the user
        # has signed out since, so nothing writes it again at start.
        tovik_home = os.path.join(self.home, ".tovik")
        os.makedirs(tovik_home)
        config = os.path.join(tovik_home, "config.yaml")
        with open(config, "w") as f:
            f.write(f"mcp_servers:\n  tovik_vision:\n    command: {old}/vantor-agent/.venv/bin/python\n"
                    f"    args: [{old}/vantor-agent/mcp/tovik_vision_server.py]\n"
                    "    env:\n      LUMERAL_API_KEY: lk-e2e\n    timeout: 120\n")
        for path in (tovik_home, config):
            os.chown(path, self.uid, self.gid)

        app = self.start(*self.as_user, os.path.join(self.install_root, "current", "Tovik"))
        app.wait_for_line(installed.VERSION_LINE + OLD)
        self.assert_runs_as_user(app.pid)
        self.assertEqual(os.path.dirname(os.path.realpath(f"/proc/{app.pid}/exe")), old)

        # The agent package, installed through the Agents view: its environment runs on the core's runtime, named
        # through the link that outlives an update.
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("main"), "the main window")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")
        tovik_e2e.click_when_still(app, "agents-manifest", then="E2E focus agents-manifest")
        tovik_e2e.type_text(self.release)
        mark = len(app.output)
        tovik_e2e.click_when_still(app, "agents-apply", then="E2E apply-progress demo")
        self.assertIn("E2E apply-done demo applied", app.wait_for_line("E2E apply-done demo"))
        self.seen_or_wait(app, "E2E agent-status demo running", mark)
        (agent,) = glob.glob(os.path.join(self.data, "*", "agents", "demo", "1.0.0"))
        runtime = os.path.join(stable_core, ".python", "bin")
        self.assertEqual(os.readlink(os.path.join(agent, ".venv", "bin", "python")), os.path.join(runtime, "python"))
        with open(os.path.join(agent, ".venv", "pyvenv.cfg")) as f:
            self.assertIn(f"home = {runtime}", f.read().splitlines())

        app = self.update_through_the_page(app)
        app.wait_for_line(INSTALLED_IN.format(NEW, self.install_root))
        restarted = len(app.output)
        new = self.current()
        self.assertTrue(os.path.basename(new).startswith(f"app-{NEW}."), new)
        self.assertEqual(os.stat(os.path.join(new, "Tovik")).st_uid, self.uid, "the update did not run as the user")
        self.assertFalse(os.path.exists(old), "the version folder the agent was set up in is still there")
        pid = self.wait_for_restarted(app, new)

        # The agent starts under the new version, on the new version's runtime.
        tovik_e2e.click(tovik_e2e.x_window_ids_of(pid)["main"], 640, 740)
        tovik_e2e.keys("alt+g")
        app.wait_for_line("E2E screen agents")
        self.seen_or_wait(app, "E2E agents demo@1.0.0", restarted)
        tovik_e2e.click_when_still(app, "agent-start-demo", then="E2E agent-status demo starting", since=restarted,
                                   pid=pid)
        app.wait_for_line("E2E agent-status demo running")
        with socket.socket() as s:
            self.assertEqual(s.connect_ex(("127.0.0.1", self.agent_port)), 0)

        # Every path of the vision entry exists, named through the link that outlives the next update too.
        self.seen_or_wait(app, "MCP config of tovik_vision pointed at the running agent core", restarted)
        read = subprocess.run([sys.executable, os.path.join(FIXTURES, "yaml_to_json.py"), config],
                              capture_output=True, text=True, check=True)
        entry = json.loads(read.stdout)["mcp_servers"]["tovik_vision"]
        self.assertEqual(entry["command"], os.path.join(stable_core, ".venv", "bin", "python"))
        self.assertEqual(entry["args"], [os.path.join(stable_core, "mcp", "tovik_vision_server.py")])
        for path in (entry["command"], *entry["args"]):
            self.assertTrue(os.path.isfile(path), path)
        self.assertEqual((entry["env"], entry["timeout"]), ({"LUMERAL_API_KEY": "lk-e2e"}, 120))

    def fail_after_quitting(self, at_end, reason, shots):
        """An update whose installer fails after the program quit for it: the stand-in chat agent does at_end (its
        scenario entry) as the program stops it, after the installer's check passed. The data folder lies on a file
        system with room for the installed version and the update beside it, in a mount namespace of the program's
        own. Checks that the installed version runs again and shows why (reason: how the installer's sentence
        begins); answers the restarted program's pid."""
        need = uncompressed_kb(self.installers[NEW])
        scenario = os.path.join(self.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(at_end, f)
        app = self.start("unshare", "-m", "--propagation", "private", "sh", "-c", IN_OWN_MOUNTS, "sh", self.data,
                         str(2 * need + 32768), str(self.uid), str(self.gid), INSTALL_AND_START, "sh",
                         self.installers[OLD], scenario, os.path.join(self.install_root, "current", "vantor-agent"),
                         os.path.join(self.install_root, "current", "Tovik"))
        app.wait_for_line(INSTALLED_IN.format(OLD, self.install_root))
        app.wait_for_line(installed.VERSION_LINE + OLD)
        self.assert_runs_as_user(app.pid)
        old = os.path.dirname(os.path.realpath(f"/proc/{app.pid}/exe"))
        within = f"/proc/{app.pid}/root"
        self.assertEqual(self.current(within), old)
        # The chat agent runs, so that the program stops it before it quits for the installer.
        self.seen_or_wait(app, "E2E agent idle", 0)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("main"), "the main window")
        tovik_e2e.click(tovik_e2e.x_window_ids_of(app.pid)["main"], 640, 740)  # the page takes the keyboard
        tovik_e2e.keys("alt+a")
        app.wait_for_line("E2E agent ready")

        first = app
        app = self.update_through_the_page(app)
        line = app.wait_for_line("Tovik installer: " + reason)
        self.assertIn(f"; Tovik {OLD} is still installed", line)
        restarted = len(app.output)
        pid = self.wait_for_restarted(app, old)
        self.assertNotEqual(pid, first.pid)
        shown = self.seen_or_wait(app, "the update could not be installed", restarted)
        self.assertIn(f"The update to {NEW} could not be installed: {reason}", shown)
        self.assertIn(f"Tovik {OLD} is still installed.", shown)
        within = f"/proc/{pid}/root"
        self.assertEqual(self.current(within), old)
        self.assertEqual(sorted(n for n in os.listdir(within + self.install_root) if n.startswith("app-")),
                         [os.path.basename(old)])
        main = tovik_e2e.x_window_ids_of(pid)["main"]
        tovik_e2e.wait_until(lambda: dialog_of(pid, main), "the dialog that says why")
        if shots:
            dialog = dialog_of(pid, main)
            frames = tovik_e2e.Frames(dialog, mostly_empty=True)
            tovik_e2e.wait_until(lambda: painted(dialog) and frames.settled(), "the dialog painted")
            # The dialog's own pixels: the screen's, where a window of another depth lies, are undefined.
            tovik_e2e.screenshot(tovik_e2e.artifact_path("update-as-user-failed-dialog.png"), dialog)
            tovik_e2e.screenshot(tovik_e2e.artifact_path("update-as-user-failed.png"), main)
        return line

    def test_failed_update_starts_the_installed_version_again_with_the_reason(self):
        # The chat agent fills the data folder's file system, as another program could, leaving less than the
        # update needs.
        need = uncompressed_kb(self.installers[NEW])
        line = self.fail_after_quitting({"fill_at_end": {"folder": self.data, "leave_kb": need // 2}},
                                        f"there is not enough space in {self.install_root}", shots=True)
        self.assertIn(f"Tovik {NEW} needs ", line)

    def test_update_refused_by_another_installer_after_quitting_starts_the_installed_version_again(self):
        # Another installer takes the installation's lock after the check (the chat agent starts one that holds it
        # as the program stops it): the update's installer is refused, and says so through the version it starts.
        self.fail_after_quitting({"lock_at_end": {"file": os.path.join(self.install_root, ".install-lock")}},
                                 f"another Tovik installer is working in {self.install_root}", shots=False)

    def install_old_and_start(self):
        """OLD installed as the user; answers its version folder."""
        first = subprocess.run(self.as_user + [self.installers[OLD], "/P"], env=self.env, cwd=self.home,
                               capture_output=True, text=True, timeout=tovik_e2e.PATIENCE)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        return self.current()

    def test_update_while_another_installer_works_is_refused_before_quitting(self):
        old = self.install_old_and_start()
        lock = os.path.join(self.install_root, ".install-lock")
        # The lock is flock's own (-o: not its command's), so that it ends when flock is ended.
        holder = subprocess.Popen(self.as_user + ["flock", "-o", lock, "sh", "-c", "echo held; exec sleep 3600"],
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "held\n")
            app = self.start(*self.as_user, os.path.join(self.install_root, "current", "Tovik"))
            app.wait_for_line(installed.VERSION_LINE + OLD)
            tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("main"), "the main window")
            tovik_e2e.click(tovik_e2e.x_window_ids_of(app.pid)["main"], 640, 740)
            self.download_through_the_page(app)
            mark = len(app.output)
            # The page says so (the installer's sentence, "another Tovik installer is working in ...", behind the
            # line's details).
            shown = tovik_e2e.click_when_still(app, "update-install", then="E2E failure update-error")
            self.assertIn("Could not install the update", shown)
            # Nothing quit, nothing changed, and the installer was never started for the update.
            self.assertIsNone(app.proc.poll())
            self.assertEqual(self.current(), old)
            self.assertFalse(os.path.exists(self.installer_log))
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()

        # Once the other installer is done, the same update goes through.
        self.assertEqual(installed.click_to_quit(app, "update-install", since=mark), 0)
        log = installed.FileLines(self.installer_log)
        self.logs.append(log)
        log.wait_for_line(INSTALLED_IN.format(NEW, self.install_root))
        self.wait_for_restarted(log, self.current())

    def test_update_when_nobody_reads_the_programs_output(self):
        # Started as "Tovik | head" after head has ended: the program's output goes through a relay the test ends
        # just before the update's installer starts.
        old = self.install_old_and_start()
        app = installed.RelayedApp(self.as_user + [os.path.join(self.install_root, "current", "Tovik")],
                                   env=self.env, cwd=self.home)
        self.apps.append(app)
        app.wait_for_line(installed.VERSION_LINE + OLD)
        tovik_e2e.wait_until(lambda: tovik_e2e.x_windows_of(app.pid).get("main"), "the main window")
        tovik_e2e.click(tovik_e2e.x_window_ids_of(app.pid)["main"], 640, 740)
        log = self.update_through_the_page(app, before_click=app.cut)
        log.wait_for_line(INSTALLED_IN.format(NEW, self.install_root))
        new = self.current()
        self.assertNotEqual(new, old)
        self.assertTrue(os.path.basename(new).startswith(f"app-{NEW}."), new)
        self.wait_for_restarted(log, new)

if __name__ == "__main__":
    unittest.main()
