"""The Debian package the packaging target makes: what dpkg-deb says of it, what lintian says of it, and the program
it holds, unpacked into a throwaway root and started under Xvfb."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installed  # noqa: E402
from installed import tovik_e2e  # noqa: E402

DEB = os.environ.get("TOVIK_INSTALLER_DEB", "")


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args, DEB], capture_output=True, text=True, check=True).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(DEB):
            raise AssertionError(f"no package at {DEB!r} (build the target package-installers)")

    def test_control_fields(self):
        info = dpkg_deb("--info")
        fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "vantor-tovik")
        self.assertEqual(fields["Architecture"], "amd64")
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        # Computed from the program's libraries, not written out by hand.
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libssl3"):
            self.assertIn(library, depends)
        self.assertIn("python3", depends)
        # What the files take once unpacked, as dpkg counts it (each file in whole KiB).
        tree = tempfile.mkdtemp(prefix="tovik-deb-size-")
        try:
            subprocess.run(["dpkg-deb", "-x", DEB, tree], check=True)
            kib = 0
            for folder, dirs, files in os.walk(tree):
                for name in dirs + files:
                    st = os.lstat(os.path.join(folder, name))
                    kib += (st.st_size + 1023) // 1024 if not os.path.isdir(os.path.join(folder, name)) else 1
        finally:
            shutil.rmtree(tree, ignore_errors=True)
        installed_size = int(fields["Installed-Size"])
        self.assertLess(abs(installed_size - kib), max(kib // 50, 64), (installed_size, kib))

    def test_contents(self):
        listing = {}
        for line in dpkg_deb("--contents").splitlines():
            mode, _, _, _, _, name, *rest = line.split()
            listing[name.removeprefix(".")] = (mode, rest)
        mode, _ = listing["/usr/lib/vantor-tovik/Tovik"]
        self.assertEqual(mode, "-rwxr-xr-x")
        self.assertEqual(listing["/usr/bin/tovik"][0], "-rwxr-xr-x")
        self.assertIn("/usr/share/man/man1/tovik.1.gz", listing)
        self.assertIn("/usr/lib/vantor-tovik/vantor-agent/acp_adapter/entry.py", listing)
        self.assertIn("/usr/share/applications/tovik.desktop", listing)
        for size in ("32x32", "48x48", "128x128", "256x256"):
            self.assertIn(f"/usr/share/icons/hicolor/{size}/apps/tovik.png", listing)
        self.assertIn("/usr/share/doc/vantor-tovik/copyright", listing)
        # The web process extension, where the program looks for it (beside itself); opened, not run.
        self.assertEqual(listing["/usr/lib/vantor-tovik/web-extensions/libtovik-memory-release.so"][0], "-rw-r--r--")

    def test_lintian_reports_no_error_and_only_the_test_builds_warnings(self):
        result = subprocess.run(["lintian", "--allow-root", "--tag-display-limit", "0", DEB], capture_output=True,
                                text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout + result.stderr)
        # The one warning the README names: the package is not uploaded to Debian, so its first changelog entry
        # closes no request-for-packaging bug.
        expected = {"initial-upload-closes-no-bugs"}
        warnings = {line.split(": ", 2)[2].split()[0] for line in result.stdout.splitlines() if line.startswith("W:")}
        self.assertLessEqual(warnings, expected, result.stdout)

    def test_unpacked_program_starts(self):
        root = tempfile.mkdtemp(prefix="tovik-deb-")
        app = None
        try:
            tree = os.path.join(root, "tree")
            subprocess.run(["dpkg-deb", "-x", DEB, tree], check=True)
            desktop = os.path.join(tree, "usr", "share", "applications", "tovik.desktop")
            validate = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
            self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)
            with open(desktop) as f:
                entry = f.read().splitlines()
            self.assertIn("Exec=tovik %u", entry)
            self.assertIn("MimeType=x-scheme-handler/tovik;", entry)

            env = installed.user_env(os.path.join(root, "user"))
            app, folders = installed.start_installed(os.path.join(tree, "usr", "bin", "tovik"), env, cwd=env["HOME"])
            # Started through the /usr/bin command, it finds the agent core beside the program itself, and runs under
            # the program's own name.
            program_folder = os.path.realpath(os.path.join(tree, "usr", "lib", "vantor-tovik"))
            self.assertEqual(folders["vantor_core_dir"], os.path.join(program_folder, "vantor-agent"))
            with open(f"/proc/{app.pid}/comm") as f:
                self.assertEqual(f.read().strip(), "Tovik")
            # Its web process loaded the extension from the installed folder: it answers the release asked for once
            # the pages have loaded.
            app.drain()
            if not any("page memory released" in line and 'collected="full"' in line for line in app.output):
                app.wait_for_line("page memory released", 'collected="full"')
        finally:
            if app:
                app.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
