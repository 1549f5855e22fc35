"""The whole edit round trip against the built binary, the fake file server (its file store)
and a fake editor started by the fake xdg-open: lock, upload, unlock and clean-up; offline and
back; restarts after SIGKILL; and a file server that fails in each way it can.

Open documents are seen through the service's open-file scan, whose answer may be up to 10 s
old, so each step waits generously; nothing here waits for a fixed time to let a rule pass
except where a rule is what the test shows (the clean-up delay, the back-off)."""
import glob
import hashlib
import os
import sqlite3
import threading
import time
import unittest
import urllib.parse

from harness import FakeFileServer, Service

TOKEN = "tok-roundtrip"
HEADERS = {"Origin": "https://pelnor.com"}  # http.client sends Host: 127.0.0.1:9404
PING = "/downloads/test/pl-client-check.txt"
UPLOAD = "/api/v1/fs-content"
LOCK_BODY = '{"action": "lock", "lock_timeout": 660, "lock_token": ""}'
STEP = 25.0  # seconds allowed for one step the monitor takes (open-file scan up to 10 s old)


def sha(data):
    return hashlib.sha224(data).hexdigest()


class RoundTrip(unittest.TestCase):
    editor = "hold"

    def setUp(self):
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        self.svc = Service(ssl_on=False, tls=False, editor=self.editor)
        self.addCleanup(self.svc.cleanup)
        self.svc.start()
        self.seen = []  # every status entry polled, in order

    # ---- helpers ----
    def hand_over(self):
        a = self.svc.request("POST", "/tilvo/edit", body=self.body("/none.txt"), headers=HEADERS)
        device_id = a.json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": TOKEN, "device_id": device_id, "redirect_url": "/"})
        self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 302)

    def body(self, path):
        return {"type": "CFS", "fs_path": path, "cfs_url": self.fake.url, "user": "alice", "cookies": {}}

    def open_document(self, path, content):
        """Hands the token over, stores the file on the fake and edits it: (token, local path)."""
        self.hand_over()
        self.fake.put_file(path, content)
        a = self.svc.request("POST", "/tilvo/edit", body=self.body(path), headers=HEADERS)
        self.assertEqual(a.status, 200, a.body)
        token = a.json()["token"]
        local = [c[0] for c in self.svc.opened() if c[0].endswith(os.path.basename(path))][-1]
        return token, local

    def poll(self, token):
        a = self.svc.request("POST", "/tilvo/status", body={"tokens": [token]}, headers=HEADERS)
        self.assertEqual(a.status, 200)
        entries = a.json()["file_status"]
        self.seen.extend(entries)
        return entries[0] if entries else None

    def wait_status(self, token, status, timeout=STEP):
        end = time.time() + timeout
        while time.time() < end:
            entry = self.poll(token)
            if entry and entry["status"] == status:
                return entry
            time.sleep(0.25)
        self.fail("status %r not reached; seen %r\n%s" % (status, self.statuses(), self.svc.log()[-4000:]))

    def wait_gone(self, token, folder, timeout=STEP + 15):
        end = time.time() + timeout
        while time.time() < end:
            entry = self.poll(token)
            if entry is None and not os.path.exists(folder):
                return time.time()
            time.sleep(0.25)
        self.fail("edit not cleaned up; seen %r\n%s" % (self.statuses(), self.svc.log()[-4000:]))

    def statuses(self):
        out = []
        for e in self.seen:
            if not out or out[-1] != e["status"]:
                out.append(e["status"])
        return out

    def modified_count(self):
        return sum(1 for e in self.seen if e["modified"])

    def rows(self):
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db")) as db:
            return db.execute("select local_path, mtime, status, lock_token from fsfile").fetchall()

    def wait_upload(self, path, data, timeout=STEP):
        """The upload event that brought exactly these bytes to the fake."""
        end = time.time() + timeout
        while time.time() < end:
            for e in self.fake.events(path, "upload"):
                if e["sha224"] == sha(data):
                    return e
            time.sleep(0.1)
        self.fail("upload of the new bytes never arrived: %r\n%s" % (self.fake.events(path),
                                                                    self.svc.log()[-4000:]))

    def next_second(self):
        """Saves must land in a later whole second than the last one the service stored."""
        time.sleep(1.1)

    def notices(self, title):
        return self.svc.log().count("'title': %r" % title)


class HoldingEditor(RoundTrip):
    def test_lock_upload_unlock_clean_up_and_stray_file_rescued(self):
        path = "/docs/report.txt"
        token, local = self.open_document(path, b"first version\n")
        folder = os.path.dirname(local)
        self.assertEqual(self.poll(token)["status"], "downloaded")
        editor = self.svc.editor(local)

        self.wait_status(token, "locked")
        [lock] = self.fake.events(path, "lock")
        self.assertEqual(lock["request"], {"action": "lock", "lock_timeout": 660, "lock_token": ""})
        raw = [r["body"] for r in self.fake.requests() if r["path"] == "/api/v1/fs/docs/report.txt"]
        self.assertEqual(raw[0], LOCK_BODY)
        handed = lock["lock_token"]

        self.next_second()
        new = b"second version, written while the editor holds the file\n" * 50
        editor.write(new)
        self.wait_upload(path, new)
        self.wait_status(token, "locked+uploaded")
        self.assertEqual(self.fake.file(path)["content"], new)

        editor.stray("report copy.txt", b"saved under another name")
        closed = editor.close()["time"]
        self.wait_status(token, "pending_delete")
        [unlock] = self.fake.events(path, "unlock")
        self.assertEqual(unlock["request"], {"action": "unlock", "lock_timeout": 660, "lock_token": handed})
        self.assertEqual(unlock["status"], 200)

        gone = self.wait_gone(token, folder)
        self.assertGreater(gone - closed, 10)
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.statuses(), ["downloaded", "locked", "locked+uploaded", "pending_delete"])
        self.assertEqual(self.modified_count(), 3)  # once after the lock, the upload and the unlock
        self.assertEqual([e["action"] for e in self.fake.events(path)], ["download", "lock", "upload", "unlock"])
        rescued = glob.glob(os.path.join(self.svc.home, "Desktop", "Pelnor Tilvo Failed Uploads", "alice@*",
                                         "docs", "report copy.txt"))
        self.assertEqual(len(rescued), 1, rescued)
        with open(rescued[0], "rb") as f:
            self.assertEqual(f.read(), b"saved under another name")
        self.assertTrue(self.svc.wait_log("'title': 'Tilvo could not save report copy.txt'", timeout=5))
        self.assertTrue(self.svc.wait_log("'title': 'Saved to Pelnor'", timeout=5))


class SavingEditor(RoundTrip):
    editor = "save"

    def test_save_without_holding_uploads_without_lock_and_quit_cleans_up(self):
        path = "/docs/notes.txt"
        token, local = self.open_document(path, b"old notes")
        self.assertEqual(self.poll(token)["status"], "downloaded")
        editor = self.svc.editor(local)
        self.next_second()
        new = b"new notes"
        editor.write(new)
        self.wait_upload(path, new)
        entry = self.wait_status(token, "unlocked+uploaded")
        time.sleep(2)
        self.poll(token)
        self.assertEqual(self.modified_count(), 1)
        self.assertEqual(self.statuses(), ["downloaded", "unlocked+uploaded"])
        self.assertEqual(self.fake.events(path, "lock"), [])
        self.assertEqual(self.fake.events(path, "unlock"), [])
        # The edit stays watched until the quit check, which deletes it as already uploaded.
        self.assertEqual(entry["token"], token)
        self.assertTrue(os.path.exists(local))
        try:
            self.svc.request("GET", "/tilvo/terminate", headers=HEADERS)
        except Exception:
            pass  # the process ends while the request is open
        self.assertEqual(self.svc.wait_exit(), 0)
        self.assertEqual(self.rows(), [])
        self.assertFalse(os.path.exists(os.path.dirname(local)))

    def test_momentary_opens_start_no_session_and_the_copy_stays(self):
        # Each save opens the document for 0.4 s (an in-place write of a large file); the
        # monitor's passes land in some of them. None of that is a session: no lock, no unlock,
        # no "pending_delete", and the copy stays while the editor goes on.
        path = "/docs/big.txt"
        token, local = self.open_document(path, b"v0")
        editor = self.svc.editor(local)
        last = b""
        for i in range(1, 9):
            self.next_second()
            last = b"version %d " % i * 1000
            editor.blip(last, hold=0.4)
            time.sleep(1.2)
        self.wait_upload(path, last)
        time.sleep(13)  # longer than the clean-up delay
        self.poll(token)
        self.assertEqual(self.fake.events(path, "lock"), [])
        self.assertEqual(self.fake.events(path, "unlock"), [])
        self.assertNotIn("pending_delete", self.statuses())
        self.assertTrue(os.path.exists(local))
        with open(local, "rb") as f:
            self.assertEqual(f.read(), last)


class Offline(RoundTrip):
    def test_refused_connections_go_offline_one_notice_and_three_pings_later_the_upload(self):
        path = "/docs/offline.txt"
        token, local = self.open_document(path, b"before")
        editor = self.svc.editor(local)
        self.wait_status(token, "locked")
        self.fake.route("GET", PING, body="Pelnor Vault")
        self.fake.accept(False)
        self.next_second()
        new = b"written while the server refuses connections"
        editor.write(new)
        self.assertTrue(self.svc.wait_log("Going offline", timeout=STEP), self.svc.log()[-3000:])
        self.assertTrue(self.svc.wait_log("'title': 'No internet connection'", timeout=15))
        time.sleep(12)  # more offline ticks observe the same change: no second notice
        self.assertEqual(self.notices("No internet connection"), 1)
        self.assertEqual(self.poll(token)["status"], "locked")  # the web page is still answered
        self.fake.accept(True)
        # The next ping comes at most 30 s after the last failed one; then two more, 3 s apart.
        self.wait_upload(path, new, timeout=60)
        log = self.svc.log()
        self.assertIn("Recovering network (successful ping request: 3/3)", log)
        self.assertIn("Network state changed to: enabled", log)
        self.assertLess(log.find("Network state changed to: enabled"), log.rfind("File uploaded: '/docs/offline.txt'"))
        self.assertEqual(self.fake.file(path)["content"], new)
        self.assertEqual(self.notices("No internet connection"), 1)
        self.wait_status(token, "locked+uploaded")


class Restart(RoundTrip):
    def test_sigkill_while_open_and_changed_loses_nothing(self):
        path = "/docs/restart.txt"
        token, local = self.open_document(path, b"v1")
        editor = self.svc.editor(local)
        self.wait_status(token, "locked")
        handed = self.fake.events(path, "lock")[0]["lock_token"]
        self.svc.stop()  # SIGKILL
        self.next_second()
        new = b"v2, saved while the service was down"
        editor.write(new)
        self.svc.start()
        self.wait_upload(path, new)
        self.wait_status(token, "locked+uploaded")
        self.assertEqual(len(self.rows()), 1)
        # The lock taken before the kill is renewed with its token, then released at the close.
        renew = self.fake.wait_event(path, "lock", count=2, timeout=STEP)
        self.assertIsNotNone(renew)
        self.assertEqual(renew[1]["request"]["lock_token"], handed)
        editor.close()
        self.wait_status(token, "pending_delete")
        self.assertEqual(self.fake.events(path, "unlock")[0]["request"]["lock_token"], handed)
        self.wait_gone(token, os.path.dirname(local))
        self.assertEqual(self.fake.file(path)["content"], new)

    def test_sigkill_in_the_middle_of_an_upload_uploads_the_whole_file_again(self):
        path = "/docs/big.bin"
        token, local = self.open_document(path, b"\0" * 1024)
        editor = self.svc.editor(local)
        self.wait_status(token, "locked")
        [(_, stored_mtime, _, _)] = self.rows()
        # The first upload arrives whole but is never answered; the second one is stored.
        self.fake.route("POST", "/api/v1/fs-content/docs/big.bin", responses=[{"delay": 120}, {"pass": True}])
        self.next_second()
        new = os.urandom(256 * 1024)
        editor.write(new)
        self.assertIsNotNone(self.fake.wait_request(lambda r: r["method"] == "POST" and r["path"] == UPLOAD + path,
                                                    timeout=STEP))
        self.svc.stop()  # SIGKILL while the upload waits for its answer
        [(_, mtime_after_kill, status, _)] = self.rows()
        self.assertEqual((mtime_after_kill, status), (stored_mtime, "locked"))  # the row still holds the old time
        self.svc.start()
        event = self.wait_upload(path, new)
        self.assertEqual(event["size"], len(new))
        self.assertEqual(self.fake.file(path)["content"], new)
        uploads = [r for r in self.fake.requests() if r["method"] == "POST" and r["path"] == UPLOAD + path]
        self.assertEqual([r["body_size"] for r in uploads], [len(new), len(new)])


class ServerFaults(RoundTrip):
    editor = "save"

    def keep_polling(self, token, stop, failures):
        """The web page's polls while the monitor struggles: every answer must come, quickly."""
        while not stop.is_set():
            started = time.time()
            try:
                self.svc.request("POST", "/tilvo/status", body={"tokens": [token]}, headers=HEADERS)
                if time.time() - started > 5:
                    failures.append("slow answer: %.1f s" % (time.time() - started))
            except Exception as ex:  # noqa: BLE001 - any failure to answer counts
                failures.append(repr(ex))
            stop.wait(0.5)

    def with_polls(self, token):
        stop, failures = threading.Event(), []
        t = threading.Thread(target=self.keep_polling, args=(token, stop, failures), daemon=True)
        t.start()

        def finish():
            stop.set()
            t.join(10)
            return failures
        return finish

    def test_5xx_answers_hold_the_state_and_back_off(self):
        path = "/docs/flaky.txt"
        token, local = self.open_document(path, b"a")
        editor = self.svc.editor(local)
        self.fake.route("POST", "/api/v1/fs-content/docs/flaky.txt",
                        responses=[{"status": 500}, {"status": 503}, {"pass": True}])
        finish = self.with_polls(token)
        self.next_second()
        new = b"b"
        editor.write(new)
        self.wait_upload(path, new, timeout=STEP + 30)
        self.assertEqual(finish(), [])
        times = [r["time"] for r in self.fake.requests() if r["method"] == "POST" and r["path"] == UPLOAD + path]
        self.assertEqual(len(times), 3)
        self.assertGreaterEqual(times[1] - times[0], 8)   # the first wait of the back-off
        self.assertGreaterEqual(times[2] - times[1], 16)  # doubled
        self.assertEqual(self.notices("Saving Failed"), 2)
        self.assertNotIn("Going offline", self.svc.log())  # only a connection error goes offline
        self.assertEqual(self.poll(token)["status"], "unlocked+uploaded")
        self.assertEqual(self.rows()[0][2], "unlocked+uploaded")

    def test_connection_reset_goes_offline_and_uploads_once_back(self):
        path = "/docs/reset.txt"
        token, local = self.open_document(path, b"a")
        editor = self.svc.editor(local)
        self.fake.route("GET", PING, body="Pelnor Vault")
        self.fake.route("POST", "/api/v1/fs-content/docs/reset.txt", responses=[{"reset": True}, {"pass": True}])
        finish = self.with_polls(token)
        self.next_second()
        new = b"after a reset"
        editor.write(new)
        self.wait_upload(path, new, timeout=STEP + 15)
        self.assertEqual(finish(), [])
        log = self.svc.log()
        self.assertIn("Going offline", log)
        self.assertIn("Network state changed to: enabled", log)
        self.assertEqual(self.poll(token)["status"], "unlocked+uploaded")

    def test_stalled_upload_ends_as_a_connection_error_and_the_page_is_answered_meanwhile(self):
        path = "/docs/stall.txt"
        token, local = self.open_document(path, b"a")
        editor = self.svc.editor(local)
        self.fake.route("GET", PING, body="Pelnor Vault")
        self.fake.route("POST", "/api/v1/fs-content/docs/stall.txt", responses=[{"delay": 100}, {"pass": True}])
        finish = self.with_polls(token)
        self.next_second()
        new = b"after a stall"
        editor.write(new)
        first = self.fake.wait_request(lambda r: r["method"] == "POST" and r["path"] == UPLOAD + path,
                                       timeout=STEP)
        self.assertIsNotNone(first)
        self.assertTrue(self.svc.wait_log("Going offline", timeout=90), self.svc.log()[-3000:])
        went_offline = time.time()
        self.assertGreater(went_offline - first["time"], 55)  # the transport's stall limit, 60 s
        self.wait_upload(path, new, timeout=STEP + 15)
        self.assertEqual(finish(), [])
        self.assertIn("Connection Error", self.svc.log())


class LockRefused(RoundTrip):
    def test_423_three_times_then_proceeds_as_locked_and_releases_once(self):
        path = "/docs/taken.txt"
        self.fake.route("POST", "/api/v1/fs/docs/taken.txt", body_contains='"action": "lock"', status=423)
        self.fake.route("POST", "/rest/public/1.0/fsi", body='{"canUserLockFile": false}')
        token, local = self.open_document(path, b"someone else holds the lock")
        editor = self.svc.editor(local)
        self.wait_status(token, "locked")
        time.sleep(3)  # no further lock attempt follows the third
        locks = [r for r in self.fake.requests() if r["path"] == "/api/v1/fs/docs/taken.txt"
                 and '"action": "lock"' in (r["body"] or "")]
        self.assertEqual(len(locks), 3)
        self.assertEqual(self.poll(token)["status"], "locked")
        editor.close()
        self.wait_status(token, "pending_delete")
        unlocks = [r for r in self.fake.requests() if '"action": "unlock"' in (r["body"] or "")]
        self.assertEqual(len(unlocks), 1)
        self.wait_gone(token, os.path.dirname(local))
        self.assertNotIn("Going offline", self.svc.log())


if __name__ == "__main__":
    unittest.main()
