"""Checks that can refuse the start run before any network call or database sweep: a refused
start exits with its own status (78 configuration or TLS file, 76 the port held by another
program, 69 already running), says why on standard error and in error.log (only on standard
error when already running), and keeps the installation marker for the start that succeeds."""
import os
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import BINARY, PORT, FakeFileServer, Service

ORIGIN = {"Origin": "https://pelnor.com"}


class StartChecks(unittest.TestCase):
    def known_user(self, svc, fake):
        """A first run stores a user of the fake server: later starts ask it for settings."""
        svc.start()
        body = {"type": "CFS", "fs_path": "/x.txt", "cfs_url": fake.url, "user": "alice", "cookies": {}}
        device_id = svc.request("POST", "/tilvo/edit", body=body, headers=ORIGIN).json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": "tok", "device_id": device_id, "redirect_url": "/"})
        self.assertEqual(svc.request("GET", "/tilvo/oauth?" + q).status, 302)
        svc.stop()

    def run_once(self, svc, timeout=20):
        done = subprocess.run([BINARY], env=svc.env(), capture_output=True, timeout=timeout)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def test_refused_starts_exit_with_their_status_before_any_request_or_sweep(self):
        fake = FakeFileServer()
        self.addCleanup(fake.close)

        def broken_config(svc):
            svc.write_config(["server = pelnor.com", "retry_connection_interval = soon"])

        def missing_key(svc):
            svc.write_config([])
            os.remove(os.path.join(svc.config_dir, "pkey.txt"))

        def port_held(svc):
            holder = socket.socket()
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", PORT))
            holder.listen(8)
            stop = threading.Event()

            def answer():  # a foreign program: accepts and closes
                holder.settimeout(0.2)
                while not stop.is_set():
                    try:
                        holder.accept()[0].close()
                    except OSError:
                        pass
            t = threading.Thread(target=answer)
            t.start()
            self.addCleanup(lambda: (stop.set(), t.join(), holder.close()))

        cases = [
            (broken_config, 78, ["config.txt, line 2", "retry_connection_interval", "soon"]),
            (missing_key, 78, ["pkey.txt", "provision-tls.sh --replace"]),
            (port_held, 76, ["127.0.0.1:9404", "Another program holds the port"]),
        ]
        for breaks, status, words in cases:
            with self.subTest(case=breaks.__name__):
                svc = Service(ssl_on=True)
                self.addCleanup(svc.cleanup)
                self.known_user(svc, fake)
                db = os.path.join(svc.config_dir, "pelnor_edit.db")
                db_mtime = os.stat(db).st_mtime_ns
                with open(os.path.join(svc.config_dir, ".done_installation"), "w"):
                    pass
                breaks(svc)
                before = len(fake.requests())
                code, err = self.run_once(svc)
                self.assertEqual(code, status, err)
                log = svc.log()
                for w in words:
                    self.assertIn(w, err)
                    self.assertIn(w, log)
                self.assertIn("ERROR", log)
                time.sleep(0.5)
                self.assertEqual(len(fake.requests()), before, "a refused start called the file server")
                self.assertEqual(os.stat(db).st_mtime_ns, db_mtime, "a refused start touched the database")
                self.assertTrue(os.path.exists(os.path.join(svc.config_dir, ".done_installation")))

    def test_a_second_instance_says_already_running_and_touches_nothing(self):
        for ssl_on in (True, False):
            with self.subTest(ssl=ssl_on):
                first = Service(ssl_on=ssl_on)
                self.addCleanup(first.cleanup)
                first.start()
                second = Service(ssl_on=ssl_on)
                self.addCleanup(second.cleanup)
                marker = os.path.join(second.config_dir, ".done_installation")
                with open(marker, "w"):
                    pass
                code, err = self.run_once(second)
                self.assertEqual((code, err), (69, "Pelnor Tilvo is already running\n"))
                self.assertTrue(os.path.exists(marker))
                self.assertFalse(os.path.exists(os.path.join(second.config_dir, "logs")))
                self.assertEqual(first.request("GET", "/tilvo/version").status, 200)
                first.stop()

    def test_the_marker_stays_until_the_start_notice_was_shown(self):
        svc = Service(ssl_on=False)
        self.addCleanup(svc.cleanup)
        marker = os.path.join(svc.config_dir, ".done_installation")
        with open(marker, "w"):
            pass
        svc.start()
        self.assertTrue(svc.wait_log("cmd: 3, data:"), svc.log())
        end = time.time() + 5
        while time.time() < end and os.path.exists(marker):
            time.sleep(0.05)
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
