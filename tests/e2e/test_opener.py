"""Documents opened through the service belong to the user, not to the service: the fake editor
that the opener starts outlives a SIGKILL of the service's whole process group and, under a
private systemd user manager, a stop and a control-group kill of the service's unit, while the
unit's sandbox keeps the service itself to its own folders."""
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import user_manager
from harness import BINARY, PORT, ROOT, Service, wait_port_free
from test_roundtrip import STEP, RoundTrip

NO_MANAGER_LINE = "No systemd user manager ("
OWN_SESSION = "documents open in a session of their own"


def wait_listening(timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class WithoutAUserManager(RoundTrip):
    def setUp(self):
        from harness import FakeFileServer
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        runtime = tempfile.mkdtemp(prefix="tilvo-e2e-run-")  # no manager's socket in it
        self.addCleanup(shutil.rmtree, runtime, True)
        self.svc = Service(ssl_on=False, tls=False, editor="hold", env={"XDG_RUNTIME_DIR": runtime})
        self.addCleanup(self.svc.cleanup)
        self.svc.start(new_session=True)
        self.seen = []

    def test_the_editor_outlives_a_kill_of_the_services_process_group_and_the_edit_resumes(self):
        path = "/docs/outlive.txt"
        token, local = self.open_document(path, b"v1")
        editor = self.svc.editor(local)
        self.wait_status(token, "locked")
        self.assertNotEqual(os.getpgid(editor.pid), self.svc.proc.pid)
        os.killpg(self.svc.proc.pid, signal.SIGKILL)
        self.svc.proc.wait()
        time.sleep(0.3)
        self.assertTrue(editor.alive(), "the editor died with the service")
        self.assertTrue(editor.holds(local))
        self.next_second()
        new = b"v2, saved while the service was down"
        editor.write(new)
        self.svc.start(new_session=True)
        self.wait_upload(path, new)
        self.wait_status(token, "locked+uploaded")
        self.assertEqual(self.svc.log().count(NO_MANAGER_LINE), 1, self.svc.log())
        self.assertIn(OWN_SESSION, self.svc.log())


class OpenFailures(RoundTrip):
    def setUp(self):
        from harness import FakeFileServer
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        self.seen = []

    def test_a_failed_open_is_logged_with_its_cause_and_told(self):
        runtime = tempfile.mkdtemp(prefix="tilvo-e2e-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        cases = [({"TILVO_FAKE_OPEN_STATUS": "3"}, "xdg-open ended with status 3"),
                 ({"PATH": os.path.join(runtime, "nothing")}, "no xdg-open on PATH")]
        for env, cause in cases:
            with self.subTest(cause=cause):
                self.svc = Service(ssl_on=False, tls=False, env=dict(env, XDG_RUNTIME_DIR=runtime))
                self.addCleanup(self.svc.cleanup)
                self.svc.start()
                self.hand_over()
                self.fake.put_file("/docs/f.txt", b"x")
                a = self.svc.request("POST", "/tilvo/edit", body=self.body("/docs/f.txt"), headers={"Origin": "https://pelnor.com"})
                self.assertEqual(a.status, 200, a.body)
                self.assertTrue(self.svc.wait_log("'title': 'File open error'"), self.svc.log())
                line = [l for l in self.svc.log().splitlines() if "Cannot open " in l]
                self.assertEqual(len(line), 1, self.svc.log())
                self.assertIn("f.txt in its application: " + cause, line[0])
                self.svc.cleanup()


UNAVAILABLE = user_manager.unavailable()
if not UNAVAILABLE and any(os.path.realpath(BINARY).startswith(d + os.sep) for d in ("/tmp", "/var/tmp")):
    # The unit's PrivateTmp=yes gives the service a /tmp of its own, in which a build (and the
    # test's home beside it) below /tmp does not exist: the manager refuses with 226/NAMESPACE.
    UNAVAILABLE = "the build is below /tmp or /var/tmp, which the unit's private /tmp hides"


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class UnderAUserManager(RoundTrip):
    """The packaged unit (packaging/tilvo.service.in) runs the built binary under the manager."""

    def setUp(self):
        from harness import FakeFileServer
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        # Outside /tmp: the unit's private /tmp would hide a home there from the service.
        home = tempfile.mkdtemp(prefix="e2e-manager-", dir=os.path.dirname(BINARY))
        self.svc = Service(ssl_on=False, tls=False, editor="hold", home=home)
        self.addCleanup(self.svc.cleanup)
        self.manager = user_manager.UserManager(home)
        self.addCleanup(self.manager.close)
        unit_dir = os.path.join(home, ".config", "systemd", "user")
        os.makedirs(unit_dir)
        with open(os.path.join(ROOT, "packaging", "tilvo.service.in")) as f:
            unit = f.read()
        unit = unit.replace("@TILVO_BINDIR@", os.path.dirname(BINARY))
        unit = unit.replace("@TILVO_LIBEXECDIR@", os.path.join(ROOT, "scripts"))
        with open(os.path.join(unit_dir, "tilvo.service"), "w") as f:
            f.write(unit)
        env = self.svc.env()
        names = ["PATH", "LANG"] + [k for k in env if k.startswith("TILVO_FAKE")]
        self.manager.systemctl("set-environment", *["%s=%s" % (k, env[k]) for k in names])
        self.manager.systemctl("daemon-reload")
        self.seen = []
        self.start_unit()

    def open_document(self, path, content):
        # The manager runs the opener after the edit's answer: wait for its call.
        self.hand_over()
        self.fake.put_file(path, content)
        a = self.svc.request("POST", "/tilvo/edit", body=self.body(path), headers={"Origin": "https://pelnor.com"})
        self.assertEqual(a.status, 200, a.body)
        end = time.time() + STEP
        while time.time() < end:
            calls = [c[0] for c in self.svc.opened() if c[0].endswith(os.path.basename(path))]
            if calls:
                return a.json()["token"], calls[-1]
            time.sleep(0.05)
        self.fail("the opener never ran\n" + self.svc.log()[-3000:] + self.manager.output())

    def test_a_refused_start_fails_the_unit_once_and_is_not_restarted(self):
        self.manager.systemctl("stop", "tilvo")
        self.svc.write_config(["ssl = false", "proxy_port"])
        started = self.manager.systemctl("start", "tilvo", check=False)
        self.assertNotEqual(started.returncode, 0)
        self.assertEqual(self.manager.show("tilvo", "ExecMainStatus"), "78")
        time.sleep(7)  # past RestartSec=5: a restart would have come by now
        self.assertEqual(self.manager.show("tilvo", "NRestarts"), "0")
        self.assertEqual(self.manager.show("tilvo", "ActiveState"), "failed")
        self.assertEqual(self.svc.log().count("config.txt, line 2"), 1, self.svc.log())

    def start_unit(self):
        wait_port_free()
        started = self.manager.systemctl("start", "tilvo", check=False)
        self.assertEqual(started.returncode, 0, started.stderr + self.manager.systemctl(
            "status", "tilvo", check=False).stdout + self.svc.log())
        self.assertTrue(wait_listening(), self.svc.log())

    def test_the_editor_outlives_stop_and_kill_of_the_unit_and_writes_outside_the_sandbox(self):
        path = "/docs/unit.txt"
        token, local = self.open_document(path, b"v1")
        editor = self.svc.editor(local)
        with open("/proc/%d/cgroup" % editor.pid) as f:
            groups = f.read()
        self.assertIn("app-tilvo-opener-", groups)
        self.assertNotIn("tilvo.service", groups)
        self.wait_status(token, "locked")

        # Outside the service's folders the editor writes; the service itself cannot.
        documents = os.path.join(self.svc.home, "Documents")
        os.makedirs(documents)
        answer = editor.write_to(os.path.join(documents, "notes.txt"), "from the editor")
        self.assertIsNone(answer["error"])
        self.assertIn("ProtectSystem=strict", self.manager.systemctl("cat", "tilvo").stdout)
        self.assertEqual(self.manager.show("tilvo", "ProtectSystem"), "strict")

        self.manager.systemctl("stop", "tilvo")
        time.sleep(0.5)
        self.assertTrue(editor.alive() and editor.holds(local), "the editor ended with the unit's stop")
        self.start_unit()
        self.wait_status(token, "locked")

        self.manager.systemctl("kill", "tilvo")  # SIGTERM to every process of the unit's group
        end = time.time() + 10
        while time.time() < end and self.manager.show("tilvo", "ActiveState") == "active":
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertTrue(editor.alive() and editor.holds(local), "the editor ended with the unit's kill")
        self.next_second()
        new = b"v2, saved while the unit was down"
        editor.write(new)
        if self.manager.show("tilvo", "ActiveState") != "active":
            self.start_unit()
        self.wait_upload(path, new)
        self.assertNotIn(OWN_SESSION, self.svc.log())


if __name__ == "__main__":
    unittest.main()
