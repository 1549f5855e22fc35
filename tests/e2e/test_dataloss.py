"""Saves that must never be lost, against the built binary and the fake file server: saves within
one second (of each other, of the download, after a truncation), half-written saves, an earlier
edit replaced while its application may still be on it or while the service ends, and edit
folders that no row owns after a kill.

The test itself plays the desktop application: it writes the local copy the way editors do (in
place through one handle, or a new file renamed over the document) and holds it open where an
application would."""
import hashlib
import os
import sqlite3
import threading
import time
import unittest

from harness import Editing, FakeFileServer, Service

BUSY = b'{"status": "failure", "reason": "File is already being edited."}'
UPLOAD = "/api/v1/fs-content"


def sha(data):
    return hashlib.sha224(data).hexdigest()


def at_second_start(limit=0.15):
    """Waits until the wall clock is within the first `limit` of a second; returns that second."""
    while True:
        now = time.time()
        if now % 1 < limit:
            return int(now)
        time.sleep(1 - now % 1 + 0.01)


def save_in_place(path, data):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def save_by_rename(path, data):
    tmp = os.path.join(os.path.dirname(path), ".~" + os.path.basename(path) + ".new")
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


class SavesAreKept(unittest.TestCase):
    def setUp(self):
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        self.svc = Service(ssl_on=False, tls=False)
        self.addCleanup(self.svc.cleanup)
        self.svc.start()
        self.ed = Editing(self.svc, self.fake)
        self.ed.hand_over()

    def open_edit(self, path, content):
        self.fake.put_file(path, content)
        a = self.ed.edit(path)
        self.assertEqual(a.status, 200, a.body)
        self.assertIn("token", a.json(), a.body)
        return self.ed.local_copy(path)

    def wait_server(self, path, data, timeout=20.0):
        self.ed.wait(lambda: self.ed.server_content(path) == data, timeout,
                     "server holding %r" % data[:40])

    # ---- saves within one second -------------------------------------------------------------

    def test_a_save_within_the_second_of_the_download_is_uploaded(self):
        # The stored time of the download is a whole second: a save in that same second keeps
        # it. Several documents, so that at least two saves land in their download's second.
        saved = {}
        for i in range(8):
            if len(saved) == 2:
                break
            path = "/docs/quick%d.txt" % i
            local = self.open_edit(path, b"as downloaded %d\n" % i)
            second = int(os.stat(local).st_mtime)
            data = b"saved at once, a longer text %d\n" % i
            save_in_place(local, data)
            if int(os.stat(local).st_mtime) == second:
                saved[path] = data
        self.assertEqual(len(saved), 2, "no save landed in its download's second")
        for path, data in saved.items():
            self.wait_server(path, data)

    def test_the_second_of_two_saves_within_one_second_is_uploaded(self):
        for name, save in (("in place", save_in_place), ("by rename", save_by_rename)):
            with self.subTest(name):
                path = "/docs/twice-%s.txt" % name.replace(" ", "-")
                local = self.open_edit(path, b"v0")
                # Same size, so neither the whole second nor the size tells the saves apart.
                first, second = b"first save..", b"second save."
                for _ in range(5):
                    start = at_second_start()
                    save(local, first)
                    time.sleep(0.4)
                    save(local, second)
                    if int(os.stat(local).st_mtime) == start:
                        break
                self.wait_server(path, second)

    def test_a_write_that_follows_its_truncation_is_uploaded(self):
        path = "/docs/truncated.txt"
        local = self.open_edit(path, b"the text as downloaded\n")
        data = b"the text as written 0.9 s after the truncation\n"
        for _ in range(3):
            start = at_second_start(0.05)
            with open(local, "r+b") as f:  # an in-place save: truncate, then write much later
                f.truncate(0)
                f.flush()
                time.sleep(0.9)
                f.write(data)
                f.flush()
            if int(os.stat(local).st_mtime) == start:
                break
        self.wait_server(path, data, timeout=15)
        self.assertLess(self.svc.log().count("postponing operation"), 3)

    def test_an_upload_never_carries_a_half_written_save(self):
        path = "/docs/big.bin"
        local = self.open_edit(path, b"o" * (1 << 20))
        time.sleep(1.5)
        new = os.urandom(96 * 65536)
        with open(local, "r+b") as f:  # a slow in-place write of 6 MiB over about 2 s
            f.truncate(0)
            for i in range(96):
                f.write(new[i * 65536:(i + 1) * 65536])
                f.flush()
                time.sleep(0.02)
        self.wait_server(path, new, timeout=25)
        uploads = self.fake.events(path, "upload")
        self.assertEqual([(e["size"], e["sha224"]) for e in uploads], [(len(new), sha(new))])

    # ---- edits replaced while their copy is in use ------------------------------------------------

    def test_a_second_edit_while_the_first_copy_may_be_in_use_is_busy(self):
        path = "/docs/held.txt"
        self.fake.route("POST", "/api/v1/fs/docs/held.txt", status=500)  # locks fail: "downloaded" stays
        opened = time.time()
        local = self.open_edit(path, b"downloaded\n")
        # A double click: the first copy was just handed to the desktop.
        self.assertEqual(self.ed.edit(path).body, BUSY)
        app = open(local, "r+b")  # the application holds the copy
        try:
            time.sleep(max(0.0, opened + 10.5 - time.time()))
            self.assertEqual(self.ed.edit(path).body, BUSY)
            self.assertTrue(os.path.exists(local))
            app.truncate(0)
            app.write(b"saved by the application that held it\n")
            app.flush()
        finally:
            app.close()
        self.wait_server(path, b"saved by the application that held it\n")
        self.ed.wait(lambda: self.ed.edit(path).status == 200 and self.ed.local_copy(path) != local, 30,
                     "a new edit once the application let go")
        self.assertEqual(self.ed.rescued(), {})

    def test_a_replaced_edit_whose_change_stayed_local_is_rescued_after_a_kill(self):
        path = "/docs/re.txt"
        # Uploads fail with a connection error and the online check fails: the service stays
        # offline, so only the local copy holds the change.
        self.fake.route("POST", UPLOAD + path, reset=True)
        opened = time.time()
        first = self.open_edit(path, b"downloaded\n")
        change = b"typed while the server was away\n"
        time.sleep(1.1)  # a later second than the download's
        save_in_place(first, change)
        self.ed.wait(lambda: self.svc.log().count("Going offline") > 0, 20, "going offline")
        time.sleep(max(0.0, opened + 10.5 - time.time()))
        a = self.ed.edit(path)  # a new edit takes over the row of the pair
        self.assertIn("token", a.json(), a.body)
        self.svc.stop()  # SIGKILL before the earlier copy is looked at

        self.svc.start()
        self.ed.wait(lambda: change in self.ed.rescued().values(), 20, "the change rescued")
        self.assertFalse(os.path.exists(os.path.dirname(first)))
        self.assertEqual([r[0] for r in self.ed.rows()], [self.ed.local_copy(path)])

    # ---- edit folders without a row ----------------------------------------------------------------

    def test_a_kill_during_a_download_leaves_no_folder_behind(self):
        path = "/docs/slow.bin"
        self.fake.route("GET", UPLOAD + path, status=200, body_size=40 * 65536, chunk_delay=0.25)
        t = threading.Thread(target=lambda: self._quietly(self.ed.edit, path))
        t.start()
        partial = lambda: [f for f in self.ed.edit_folders()
                           if os.path.exists(os.path.join(self.ed.temp_dir(), f, ".download.downloading"))]
        self.ed.wait(lambda: partial(), 15, "a partial download")
        self.svc.stop()
        t.join()
        self.assertTrue(partial())
        self.svc.start()
        # The listener takes connections into its queue before the start-up work is done.
        self.ed.wait(lambda: self.ed.edit_folders() == [], 10, "the partial download's folder removed")
        self.assertEqual(self.ed.rescued(), {})

    def test_edit_folders_without_a_row_are_handled_at_start_up(self):
        docs = {"u": b"unchanged copy\n", "c": b"copy to change\n", "h": b"copy held open\n"}
        self.fake.route("POST", UPLOAD + "/docs/c.txt", status=500)
        local = {k: self.open_edit("/docs/%s.txt" % k, v) for k, v in docs.items()}
        change = b"a change that never reached the server\n"
        save_in_place(local["c"], change)
        self.ed.wait(lambda: any(r["path"] == UPLOAD + "/docs/c.txt" and r["method"] == "POST"
                                 for r in self.fake.requests()), 20, "an upload attempt")
        held = open(local["h"], "rb")
        try:
            self.svc.stop()
            # The rows go as they would when the service ends between a new edit taking over a
            # row and the handling of the earlier copy.
            with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db")) as db:
                db.execute("delete from fsfile")
            self.svc.start()
            # The listener takes connections into its queue before the start-up work is done.
            self.ed.wait(lambda: not any(os.path.exists(os.path.dirname(local[k])) for k in "uc"), 10,
                         "the start-up sweep")
            self.assertFalse(os.path.exists(os.path.dirname(local["u"])))
            self.assertFalse(os.path.exists(os.path.dirname(local["c"])))
            self.assertTrue(os.path.exists(local["h"]))
            rescued = self.ed.rescued()
            self.assertEqual(list(rescued.values()), [change])
            self.assertTrue(list(rescued)[0].endswith(os.path.join("alice@127", "docs", "c.txt")), rescued)
        finally:
            held.close()
        self.svc.stop()
        self.svc.start()
        # The listener takes connections into its queue before the start-up work is done.
        self.ed.wait(lambda: self.ed.edit_folders() == [], 10, "the partial download's folder removed")
        self.assertEqual(list(self.ed.rescued().values()), [change])

    @staticmethod
    def _quietly(fn, *args):
        try:
            fn(*args)
        except Exception:  # the service is killed under the request
            pass


if __name__ == "__main__":
    unittest.main()
