"""The Debian package and `cmake --install`: what they install, the dependencies the package
declares, and a systemd user unit that systemd-analyze accepts."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, ROOT

FILES = {
    "./usr/bin/tilvo": "-rwxr-xr-x",
    "./usr/libexec/tilvo/provision-tls.sh": "-rwxr-xr-x",
    "./usr/libexec/tilvo/untrust-cert": "-rwxr-xr-x",
    "./usr/lib/systemd/user/tilvo.service": "-rw-r--r--",
    "./usr/share/icons/hicolor/scalable/apps/pelnor-tilvo.svg": "-rw-r--r--",
    "./usr/share/man/man1/tilvo.1.gz": "-rw-r--r--",
}
# Only in the Debian package.
DEB_FILES = {
    "./usr/share/doc/pelnor-tilvo/copyright": "-rw-r--r--",
    "./usr/share/doc/pelnor-tilvo/changelog.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/pelnor-tilvo": "-rw-r--r--",
}


# Tied to the desktop session, ready once listening, not restarted for what a restart cannot mend.
UNIT_LINES = ["Type=notify", "Restart=on-failure", "RestartPreventExitStatus=78 69 76",
              "PartOf=graphical-session.target", "After=graphical-session.target",
              "WantedBy=graphical-session.target", "ProtectSystem=strict", "NoNewPrivileges=yes"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def verify_user_unit(path):
    """systemd-analyze verify of a user unit, with a runtime folder of its own."""
    runtime = tempfile.mkdtemp(prefix="tilvo-e2e-xdg-")
    try:
        # The man page it names is checked on its own (it is not on this machine's MANPATH).
        return run(["systemd-analyze", "verify", "--man=no", "--user", path],
                   env=dict(os.environ, XDG_RUNTIME_DIR=runtime), timeout=60)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def unit_exposure(path):
    """The overall exposure figure of `systemd-analyze security` for a user unit, and its output."""
    runtime = tempfile.mkdtemp(prefix="tilvo-e2e-xdg-")
    try:
        done = run(["systemd-analyze", "security", "--offline=yes", "--user", path],
                   env=dict(os.environ, XDG_RUNTIME_DIR=runtime), timeout=60)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
        return (float(found.group(1)) if found else None), done.stdout + done.stderr
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def unit_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tilvo-e2e-pkg-")
        done = run([os.path.join(ROOT, "scripts", "package"), cls.work], timeout=900)
        if done.returncode != 0:
            raise RuntimeError("scripts/package failed: " + done.stderr[-2000:])
        cls.deb = done.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, os.path.join(cls.work, "control")], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_contents_owners_and_modes(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "pelnor-tilvo_2.4.2.83_%s.deb" % arch)
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            parts = line.split()
            self.assertEqual(parts[1], "root/root", line)
            if not parts[0].startswith("d"):
                files[parts[-1]] = parts[0]
        self.assertEqual(files, dict(FILES, **DEB_FILES))
        self.assertEqual(self.field("Package"), "pelnor-tilvo")
        self.assertEqual(self.field("Version"), "2.4.2.83")
        self.assertEqual(self.field("Architecture"), arch)
        done = run([os.path.join(self.root, "usr", "bin", "tilvo"), "--version"])
        self.assertEqual((done.returncode, done.stdout), (0, "Pelnor Tilvo 2.4.2 (build 83)\n"))

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/deps.sh test installs it)")
        done = run(["lintian", "-I", "-E", "--pedantic", self.deb], timeout=600)
        print("\nlintian -I -E --pedantic: %s" % (done.stdout.strip() or "(no tags)"))
        tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_md5sums_hardening_man_page_and_a_second_build_gives_the_same_bytes(self):
        check = run(["md5sum", "--quiet", "-c", os.path.join(self.work, "control", "md5sums")], cwd=self.root)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        with open(os.path.join(self.work, "control", "md5sums")) as f:
            listed = sorted(line.split("  ", 1)[1].strip() for line in f)
        self.assertEqual(listed, sorted(p[2:] for p in dict(FILES, **DEB_FILES)))

        binary = os.path.join(self.root, "usr", "bin", "tilvo")
        dynamic = run(["readelf", "-d", binary]).stdout
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\).*NOW")
        self.assertIn("GNU_RELRO", run(["readelf", "-l", binary]).stdout)
        symbols = run(["readelf", "--dyn-syms", "-W", binary]).stdout
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk@")  # _FORTIFY_SOURCE's checked calls

        page = run(["man", "--warnings", "-E", "UTF-8", "-l", os.path.join(self.root, "usr/share/man/man1/tilvo.1.gz")],
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(page.stderr, "")
        for option in ("-h, --help", "-V, --version", "config.txt", "EXIT STATUS"):
            self.assertIn(option, page.stdout)

        again = tempfile.mkdtemp(prefix="tilvo-e2e-pkg2-")
        self.addCleanup(shutil.rmtree, again, True)
        done = run([os.path.join(ROOT, "scripts", "package"), again], timeout=900)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        with open(self.deb, "rb") as a, open(done.stdout.strip().splitlines()[-1], "rb") as b:
            self.assertEqual(a.read(), b.read(), "two builds of one commit differ")

    def test_declares_the_package_of_every_shared_library_it_links(self):
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in self.field("Depends").split(",")}
        self.assertIn("openssl", depends)  # the provisioning script
        self.assertIn("xdg-utils", depends)  # the opener
        binary = os.path.join(self.root, "usr", "bin", "tilvo")
        # The libraries the binary names itself; theirs are declared by their own packages.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", binary]).stdout)
        found = {name or os.path.basename(path): path
                 for name, path in re.findall(r"^\s*(?:(\S+) => )?(/\S+)", run(["ldd", binary]).stdout, re.M)}
        self.assertIn("libsystemd.so.0", needed)
        self.assertGreater(len(needed), 5)
        for name in needed:
            path = found[name]
            with self.subTest(library=path):
                owner = run(["dpkg", "-S", os.path.realpath(path)])
                if owner.returncode != 0:
                    owner = run(["dpkg", "-S", path])
                self.assertEqual(owner.returncode, 0, owner.stderr)
                package = owner.stdout.split(":")[0].strip()
                self.assertIn(package, depends)

    def test_the_unit_starts_the_installed_service_and_systemd_accepts_it(self):
        unit = os.path.join(self.root, "usr", "lib", "systemd", "user", "tilvo.service")
        lines = unit_lines(unit)
        for expected in UNIT_LINES + ["ExecStartPre=+/usr/libexec/tilvo/provision-tls.sh", "ExecStart=/usr/bin/tilvo"]:
            self.assertIn(expected, lines)
        # The unit as it will lie once installed: its paths below the unpacked package.
        with open(unit) as f:
            text = f.read().replace("=/usr/", "=" + self.root + "/usr/").replace("=+/usr/", "=+" + self.root + "/usr/")
        placed = os.path.join(self.work, "tilvo.service")
        with open(placed, "w") as f:
            f.write(text)
        done = verify_user_unit(placed)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # A unit whose binary is not there is refused: the check above means something.
        with open(placed, "w") as f:
            f.write(text.replace("/usr/bin/tilvo", "/usr/bin/tilvo-missing"))
        self.assertNotEqual(verify_user_unit(placed).returncode, 0)


class CmakeInstall(unittest.TestCase):
    def test_install_under_a_prefix_places_everything_and_the_unit_names_it(self):
        build = os.path.dirname(BINARY)
        prefix = tempfile.mkdtemp(prefix="tilvo-e2e-prefix-")
        self.addCleanup(shutil.rmtree, prefix, True)
        done = run(["cmake", "--install", build, "--prefix", prefix], timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for path, mode in FILES.items():
            with self.subTest(path=path):
                placed = os.path.join(prefix, path[len("./usr/"):]).replace("tilvo.1.gz", "tilvo.1")
                self.assertTrue(os.path.isfile(placed), placed)
                self.assertEqual(bool(os.stat(placed).st_mode & 0o111), mode[3] == "x")
        unit = os.path.join(prefix, "lib", "systemd", "user", "tilvo.service")
        lines = unit_lines(unit)
        self.assertIn("ExecStart=%s/bin/tilvo" % prefix, lines)
        self.assertIn("ExecStartPre=+%s/libexec/tilvo/provision-tls.sh" % prefix, lines)
        done = verify_user_unit(unit)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        exposure, text = unit_exposure(unit)
        print("\nsystemd-analyze security --offline=yes --user tilvo.service: exposure %s" % exposure)
        self.assertIsNotNone(exposure, text)
        self.assertLessEqual(exposure, 5.0, text)


if __name__ == "__main__":
    unittest.main()
