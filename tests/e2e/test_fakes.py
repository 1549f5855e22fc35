"""The test doubles themselves: the fake file server's file store and listener switch, and the
fake editor driven through the fake xdg-open."""
import http.client
import json
import os
import subprocess
import tempfile
import shutil
import sys
import time
import unittest

from harness import EDITOR_SCRIPT, FakeFileServer


def call(fake, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
    conn.request(method, path, body=body)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def lock_body(action, token):
    return json.dumps({"action": action, "lock_timeout": 660, "lock_token": token})


class FileStore(unittest.TestCase):
    def setUp(self):
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)

    def test_download_lock_upload_unlock_and_scripted_failures(self):
        self.fake.put_file("/docs/a b.txt", "hello")
        target = "/api/v1/fs/docs/a%20b.txt"
        content = "/api/v1/fs-content/docs/a%20b.txt"
        self.assertEqual(call(self.fake, "GET", content), (200, b"hello"))
        self.assertEqual(call(self.fake, "POST", target, lock_body("lock", "")), (200, b'{"lock_token": "fake-lock-1"}'))
        self.assertEqual(call(self.fake, "POST", target, lock_body("lock", ""))[0], 423)
        self.assertEqual(call(self.fake, "POST", target, lock_body("lock", "fake-lock-1"))[0], 200)
        self.assertEqual(call(self.fake, "POST", content, b"new \x00 bytes")[0], 200)
        self.assertEqual(call(self.fake, "POST", target, lock_body("unlock", "other"))[0], 409)
        self.assertEqual(call(self.fake, "POST", target, lock_body("unlock", "fake-lock-1"))[0], 200)
        f = self.fake.file("/docs/a b.txt")
        self.assertEqual(f["content"], b"new \x00 bytes")
        self.assertIsNone(f["lock_token"])
        self.assertEqual([(e["action"], e["status"]) for e in f["events"]],
                         [("download", 200), ("lock", 200), ("lock", 423), ("lock", 200), ("upload", 200),
                          ("unlock", 409), ("unlock", 200)])
        self.assertEqual(f["events"][1]["request"], {"action": "lock", "lock_timeout": 660, "lock_token": ""})
        # A scripted answer first, then the store again.
        self.fake.route("POST", content, responses=[{"status": 503}, {"pass": True}])
        self.assertEqual(call(self.fake, "POST", content, b"x")[0], 503)
        self.assertEqual(call(self.fake, "POST", content, b"y")[0], 200)
        self.assertEqual(self.fake.file("/docs/a b.txt")["content"], b"y")
        self.assertEqual(call(self.fake, "GET", "/api/v1/fs-content/other.txt"), (404, b"no route"))

    def test_refused_then_listening_again_and_reset(self):
        self.fake.put_file("/a.txt", "a")
        self.fake.accept(False)
        with self.assertRaises(ConnectionRefusedError):
            call(self.fake, "GET", "/api/v1/fs-content/a.txt")
        self.fake.accept(True)
        self.assertEqual(call(self.fake, "GET", "/api/v1/fs-content/a.txt"), (200, b"a"))
        self.fake.route("GET", "/reset", reset=True)
        with self.assertRaises(ConnectionResetError):
            call(self.fake, "GET", "/reset")


class Editor(unittest.TestCase):
    def start(self, mode):
        home = tempfile.mkdtemp(prefix="tilvo-editor-")
        self.addCleanup(shutil.rmtree, home, True)
        doc = os.path.join(home, "doc.txt")
        with open(doc, "w") as f:
            f.write("old")
        env = dict(os.environ, TILVO_FAKE_EDITOR=mode, TILVO_FAKE_EDITOR_DIR=os.path.join(home, "editors"))
        proc = subprocess.Popen([sys.executable, EDITOR_SCRIPT, doc], env=env)
        self.addCleanup(proc.kill)
        from harness import FakeEditor
        folder = os.path.join(home, "editors", str(proc.pid))
        end = time.time() + 10
        editor = FakeEditor(folder)
        while not editor.ready() and time.time() < end:
            time.sleep(0.02)
        return doc, editor, proc

    def holds(self, pid, doc):
        fd_dir = "/proc/%d/fd" % pid
        return any(os.readlink(os.path.join(fd_dir, n)) == doc for n in os.listdir(fd_dir))

    def test_holding_editor_rewrites_while_open_then_closes(self):
        doc, editor, proc = self.start("hold")
        self.assertTrue(self.holds(proc.pid, doc))
        done = editor.write("new content")
        with open(doc) as f:
            self.assertEqual(f.read(), "new content")
        self.assertEqual(done["mtime"], os.stat(doc).st_mtime)
        self.assertTrue(self.holds(proc.pid, doc))
        editor.stray("doc copy.txt", "copy")
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(doc), "doc copy.txt")))
        editor.close()
        self.assertFalse(self.holds(proc.pid, doc))
        editor.exit()
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_saving_editor_never_holds_the_document(self):
        doc, editor, proc = self.start("save")
        self.assertFalse(self.holds(proc.pid, doc))
        editor.write("saved")
        self.assertFalse(self.holds(proc.pid, doc))
        with open(doc) as f:
            self.assertEqual(f.read(), "saved")


if __name__ == "__main__":
    unittest.main()
