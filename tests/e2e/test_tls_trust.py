"""Provisioning of the listener's TLS files: a name-constrained local authority, its trust in
the NSS databases that browsers read, its removal, and renewal before the certificate ends."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ROOT

PROVISION = os.path.join(ROOT, "scripts", "provision-tls.sh")
UNTRUST = os.path.join(ROOT, "scripts", "untrust-cert")
NICK = "Pelnor Tilvo local authority"
CONSTRAINTS = "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost"
HAVE_CERTUTIL = shutil.which("certutil") is not None


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)


def openssl(*args, cwd=None):
    done = run(["openssl"] + list(args), cwd=cwd)
    if done.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), done.stderr))
    return done.stdout


def make_authority(folder, cn, constrained=True):
    args = ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-sha256", "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem"]
    if constrained:
        args[-4:-4] = ["-addext", CONSTRAINTS]
    openssl(*args, cwd=folder)
    return os.path.join(folder, "ca.pem")


def make_leaf(folder, name, san, days=30):
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
            "-out", name + ".csr", cwd=folder)
    with open(os.path.join(folder, name + ".cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", str(days), "-sha256", "-extfile", name + ".cnf", "-out", name + ".pem", cwd=folder)
    return os.path.join(folder, name + ".pem")


def fingerprint(pem_text):
    done = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem_text)
    return done.stdout.strip()


class Provisioning(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tilvo-e2e-tls-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.config_dir = os.path.join(self.home, "PelnorTilvo")
        self.profile = os.path.join(self.home, ".mozilla", "firefox", "ab12cd.default-release")

    def provision(self, *args, certutil=None):
        env = dict(os.environ, HOME=self.home)
        env.pop("TILVO_CONFIG_DIR", None)
        if certutil:
            env["TILVO_CERTUTIL"] = certutil
        done = run(["bash", PROVISION] + list(args), env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def untrust(self, certutil=None):
        env = dict(os.environ, HOME=self.home)
        if certutil:
            env["TILVO_CERTUTIL"] = certutil
        done = run([UNTRUST], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def read(self, name):
        with open(os.path.join(self.config_dir, name)) as f:
            return f.read()

    def nss_authority(self, db):
        """The fingerprint of the authority under the nickname in the database, or None."""
        done = run(["certutil", "-L", "-d", "sql:" + db, "-n", NICK, "-a"])
        return fingerprint(done.stdout) if done.returncode == 0 else None

    def test_the_authority_is_name_constrained_and_vouches_for_nothing_else(self):
        self.provision(certutil="/nonexistent/certutil")
        chain = os.path.join(self.config_dir, "cert_chain.txt")
        ext = openssl("x509", "-in", chain, "-noout", "-ext", "nameConstraints")
        self.assertIn("X509v3 Name Constraints: critical", ext)
        self.assertIn("IP:127.0.0.1/255.255.255.255", ext)
        self.assertIn("DNS:localhost", ext)
        self.assertNotIn("Excluded", ext)
        # The listener's own certificate, the first of cert.txt, is valid under it.
        server = self.read("cert.txt").split("-----END CERTIFICATE-----")[0] + "-----END CERTIFICATE-----\n"
        leaf = os.path.join(self.home, "server.pem")
        with open(leaf, "w") as f:
            f.write(server)
        self.assertIn(": OK", openssl("verify", "-CAfile", chain, leaf))

        # An authority made the same way, key in hand, still cannot vouch for another name.
        work = os.path.join(self.home, "like")
        os.makedirs(work)
        ca = make_authority(work, NICK)
        for name, san, ok in [("localhost", "IP:127.0.0.1,DNS:localhost", True),
                              ("files.pelnor.com", "DNS:files.pelnor.com", False),
                              ("other-ip", "IP:10.0.0.1", False),
                              ("sub.localhost.example", "DNS:localhost.example", False),
                              ("mixed", "DNS:localhost,DNS:www.example.com", False)]:
            with self.subTest(name=name):
                leaf = make_leaf(work, name, san)
                done = run(["openssl", "verify", "-CAfile", ca, leaf])
                if ok:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn("permitted subtree violation", done.stdout + done.stderr)

    def profiles_ini(self, root, *sections):
        """A profiles.ini as Firefox writes it: [General], then [ProfileN] and [Install...] sections."""
        os.makedirs(root, exist_ok=True)
        text = "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
        for i, (path, relative) in enumerate(sections):
            text += "[Profile%d]\nName=p%d\nIsRelative=%d\nPath=%s\n%s\n" % (
                i, i, 1 if relative else 0, path, "Default=1\n" if i == 0 else "")
        text += "[Install4F96D1932A9F858E]\nDefault=%s\nLocked=1\n" % sections[0][0]
        with open(os.path.join(root, "profiles.ini"), "w") as f:
            f.write(text)
        return [os.path.join(root, p) if rel else p for p, rel in sections]

    @unittest.skipUnless(HAVE_CERTUTIL, "certutil is not installed")
    def test_certutil_trust_in_every_database_untrust_and_trust_again(self):
        # Profiles where each kind of Firefox keeps them, listed by its profiles.ini; a folder
        # that no profiles.ini lists is no profile.
        profiles = self.profiles_ini(os.path.join(self.home, ".mozilla", "firefox"), ("ab12cd.default-release", True))
        profiles += self.profiles_ini(os.path.join(self.home, ".config", "mozilla", "firefox"),
                                      ("xy34.default-esr", True), ("Profiles/other", True))
        snap_profile = os.path.join(self.home, "elsewhere", "snap.profile")
        profiles += self.profiles_ini(os.path.join(self.home, "snap", "firefox", "common", ".mozilla", "firefox"),
                                      (snap_profile, False))
        profiles += self.profiles_ini(os.path.join(self.home, ".var", "app", "org.mozilla.firefox", ".mozilla",
                                                   "firefox"), ("fl.default", True))
        for p in profiles:
            os.makedirs(p)
        self.assertEqual(run(["certutil", "-N", "-d", "sql:" + profiles[0], "--empty-password"]).returncode, 0)
        stray = os.path.join(self.home, ".mozilla", "firefox", "not-listed")
        os.makedirs(stray)
        os.makedirs(os.path.join(self.home, "snap", "chromium"))
        chromium = [os.path.join(self.home, ".pki", "nssdb"),
                    os.path.join(self.home, "snap", "chromium", "current", ".pki", "nssdb")]
        databases = chromium + profiles

        out = self.provision()
        want = fingerprint(self.read("cert_chain.txt"))
        for db in databases:
            with self.subTest(db=db):
                self.assertEqual(self.nss_authority(db), want)
                listing = run(["certutil", "-L", "-d", "sql:" + db]).stdout
                self.assertRegex(listing, NICK + r"\s+C,,")
                self.assertIn("%s: added\n" % db, out)
        self.assertNotIn("flatpak", out)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".var", "app", "org.chromium.Chromium")))
        self.assertFalse(os.path.exists(os.path.join(stray, "cert9.db")))
        self.assertNotIn("no Firefox profile found", out)

        out = self.untrust()
        for db in databases:
            self.assertIsNone(self.nss_authority(db))
            self.assertIn("%s: removed\n" % db, out)
        self.assertIn("%s: nothing to remove\n" % chromium[0], self.untrust())

        # A later start leaves the removal alone; --trust adds it again, and once is enough.
        self.assertEqual(self.provision(), "")
        self.assertIsNone(self.nss_authority(chromium[0]))
        self.assertIn("%s: added\n" % profiles[1], self.provision("--trust"))
        for db in databases:
            self.assertEqual(self.nss_authority(db), want)
        again = self.provision("--trust")
        for db in databases:
            self.assertIn("%s: already trusted\n" % db, again)

    @unittest.skipUnless(HAVE_CERTUTIL and shutil.which("firefox-esr"), "needs certutil and firefox-esr")
    def test_the_profile_that_firefox_esr_makes_is_trusted(self):
        env = dict(os.environ, HOME=self.home)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "MOZ_LEGACY_HOME"):
            env.pop(k, None)
        self.assertEqual(run(["firefox-esr", "--headless", "-CreateProfile", "tilvo"], env=env).returncode, 0)
        # One headless run makes the profile's certificate database, as a first start does.
        run(["firefox-esr", "--headless", "-P", "tilvo", "--screenshot", os.path.join(self.home, "shot.png"),
             "about:blank"], env=env)
        profiles = [os.path.join(root, d) for root in (os.path.join(self.home, ".config", "mozilla", "firefox"),
                                                        os.path.join(self.home, ".mozilla", "firefox"))
                    if os.path.isdir(root) for d in os.listdir(root) if d.endswith(".tilvo")]
        self.assertEqual(len(profiles), 1, profiles)
        self.assertTrue(os.path.exists(os.path.join(profiles[0], "cert9.db")))
        out = self.provision()
        self.assertIn("%s: added\n" % profiles[0], out)
        self.assertEqual(self.nss_authority(profiles[0]), fingerprint(self.read("cert_chain.txt")))

    @unittest.skipUnless(HAVE_CERTUTIL, "certutil is not installed")
    def test_without_a_firefox_profile_it_says_so(self):
        os.makedirs(os.path.join(self.home, ".mozilla", "firefox", "not-listed"))
        out = self.provision()
        self.assertIn("%s/.pki/nssdb: added\n" % self.home, out)
        self.assertIn("no Firefox profile found\n", out)
        self.assertIn("no Firefox profile found\n", self.untrust())

    def test_a_partial_set_of_its_own_is_made_again_whole_and_an_installers_is_left_alone(self):
        def delete(path):
            os.remove(path)

        def garble(path):
            with open(path, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")

        for name in ("cert.txt", "pkey.txt", "cert_chain.txt"):
            for breaks in (delete, garble):
                with self.subTest(file=name, how=breaks.__name__):
                    shutil.rmtree(self.home)
                    os.makedirs(self.home)
                    self.provision(certutil="/nonexistent/certutil")
                    before = {n: self.read(n) for n in ("cert.txt", "pkey.txt", "cert_chain.txt")}
                    breaks(os.path.join(self.config_dir, name))
                    out = self.provision(certutil="/nonexistent/certutil")
                    self.assertIn("again: %s was missing or unreadable" % name, out)
                    after = {n: self.read(n) for n in before}
                    for n in before:
                        self.assertNotEqual(after[n], before[n], n)  # the whole set is new
                    chain = os.path.join(self.config_dir, "cert_chain.txt")
                    leaf = os.path.join(self.home, "leaf.pem")
                    with open(leaf, "w") as f:
                        f.write(after["cert.txt"].split("-----END CERTIFICATE-----")[0] + "-----END CERTIFICATE-----\n")
                    self.assertIn(": OK", openssl("verify", "-CAfile", chain, leaf))
                    self.assertEqual(self.provision(certutil="/nonexistent/certutil"), "")

        # An installer's set: left alone, the message names the file and the command.
        shutil.rmtree(self.home)
        os.makedirs(self.home)
        before = self.write_files("Installer CA", 300)
        os.remove(os.path.join(self.config_dir, "pkey.txt"))
        env = dict(os.environ, HOME=self.home, TILVO_CERTUTIL="/nonexistent/certutil")
        done = run(["bash", PROVISION], env=env)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        self.assertIn("pkey.txt is missing or unreadable", done.stderr)
        self.assertIn("%s --replace" % os.path.realpath(PROVISION), done.stderr)
        self.assertEqual(self.read("cert.txt"), before["cert.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "pkey.txt")))
        done = run(["bash", PROVISION, "--trust"], env=env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("--replace", done.stderr)
        # The command it names makes a set of this machine's own and keeps the installer's files.
        self.assertIn("Created a local authority", self.provision("--replace", certutil="/nonexistent/certutil"))
        self.assertEqual(self.read("cert.txt.installer"), before["cert.txt"])
        self.assertIn(NICK, openssl("x509", "-noout", "-subject", "-in", os.path.join(self.config_dir, "cert_chain.txt")))

    def test_the_authoritys_key_is_made_in_the_runtime_folder(self):
        shim = os.path.join(self.home, "bin")
        os.makedirs(shim)
        record = os.path.join(self.home, "keyouts")
        with open(os.path.join(shim, "openssl"), "w") as f:
            f.write("#!/bin/sh\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -keyout ] && echo \"$a\" >> '%s'; prev=$a; done\n"
                    "exec %s \"$@\"\n" % (record, shutil.which("openssl")))
        os.chmod(os.path.join(shim, "openssl"), 0o755)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime, PATH=shim + ":" + os.environ["PATH"],
                   TILVO_CERTUTIL="/nonexistent/certutil")
        done = run(["bash", PROVISION], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(record) as f:
            keys = f.read().split()
        self.assertEqual(len(keys), 2, keys)  # the authority's and the server's
        for k in keys:
            self.assertTrue(k.startswith(runtime + "/"), k)
        self.assertEqual(os.listdir(runtime), [], "the key folder stays behind")

    def test_without_certutil_the_command_is_printed(self):
        out = self.provision(certutil="/nonexistent/certutil")
        chain = os.path.join(self.config_dir, "cert_chain.txt")
        self.assertIn("  certutil -A -d sql:%s/.pki/nssdb -n '%s' -t C,, -i '%s'\n" % (self.home, NICK, chain), out)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".pki")))
        out = self.untrust(certutil="/nonexistent/certutil")
        self.assertIn("  certutil -D -d sql:%s/.pki/nssdb -n '%s'\n" % (self.home, NICK), out)

    def write_files(self, authority_cn, days):
        """TLS files as provisioning or an installer leaves them, the server certificate
        ending in `days` days."""
        os.makedirs(self.config_dir, exist_ok=True)
        work = os.path.join(self.home, "made-%s-%d" % (authority_cn.replace(" ", "_"), days))
        os.makedirs(work)
        ca = make_authority(work, authority_cn)
        leaf = make_leaf(work, "localhost", "IP:127.0.0.1,DNS:localhost", days=days)
        with open(ca) as f:
            ca_text = f.read()
        with open(leaf) as f:
            leaf_text = f.read()
        files = {"cert.txt": leaf_text + ca_text, "cert_chain.txt": ca_text,
                 "pkey.txt": openssl("pkcs8", "-topk8", "-nocrypt", "-in", os.path.join(work, "localhost.key"))}
        for name, text in files.items():
            with open(os.path.join(self.config_dir, name), "w") as f:
                f.write(text)
        return files

    def test_renewal_within_30_days_of_the_end_of_files_it_made_only(self):
        cases = [(NICK, 10, True), (NICK, 60, False), ("Installer CA", 10, False)]
        for cn, days, renewed in cases:
            with self.subTest(authority=cn, days=days):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                before = self.write_files(cn, days)
                out = self.provision(certutil="/nonexistent/certutil")
                after = {name: self.read(name) for name in before}
                if not renewed:
                    self.assertEqual(after, before)
                    self.assertEqual(out, "")
                    continue
                self.assertIn("Renewed the listener certificate", out)
                self.assertNotEqual(after["cert_chain.txt"], before["cert_chain.txt"])
                cert = os.path.join(self.config_dir, "cert.txt")
                self.assertEqual(run(["openssl", "x509", "-noout", "-checkend", str(700 * 86400),
                                      "-in", cert]).returncode, 0)
                ext = openssl("x509", "-in", os.path.join(self.config_dir, "cert_chain.txt"), "-noout", "-ext",
                              "nameConstraints")
                self.assertIn("critical", ext)
                for name in after:
                    self.assertEqual(os.stat(os.path.join(self.config_dir, name)).st_mode & 0o777, 0o600)

    @unittest.skipUnless(HAVE_CERTUTIL, "certutil is not installed")
    def test_renewal_replaces_the_authority_where_it_was_trusted_only(self):
        self.write_files(NICK, 10)
        chromium = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(chromium)
        os.makedirs(self.profile)
        for db in (chromium, self.profile):
            self.assertEqual(run(["certutil", "-N", "-d", "sql:" + db, "--empty-password"]).returncode, 0)
        old = os.path.join(self.config_dir, "cert_chain.txt")
        self.assertEqual(run(["certutil", "-A", "-d", "sql:" + chromium, "-n", NICK, "-t", "C,,", "-i", old]).returncode, 0)
        self.provision()
        new = fingerprint(self.read("cert_chain.txt"))
        self.assertEqual(self.nss_authority(chromium), new)
        self.assertIsNone(self.nss_authority(self.profile))
        self.assertEqual(run(["certutil", "-L", "-d", "sql:" + chromium]).stdout.count(NICK), 1)


if __name__ == "__main__":
    unittest.main()
