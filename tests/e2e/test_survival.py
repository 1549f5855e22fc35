"""Overlapping requests and unreadable secrets against the built binary: one record per pair,
one device id per user, and no row lost when the key is away."""
import os
import shutil
import sqlite3
import threading
import unittest
import urllib.parse

from harness import FakeFileServer, Service

ORIGIN = "https://files.pelnor.com"


def edit_body(fake, path, user="alice"):
    return {"type": "CFS", "fs_path": path, "cfs_url": fake.url, "user": user, "cookies": {"sid": "s1"}}


class Survival(unittest.TestCase):
    def setUp(self):
        self.fake = FakeFileServer()
        self.svc = Service(ssl_on=False, tls=False).start()

    def tearDown(self):
        self.svc.cleanup()
        self.fake.close()

    def db(self):
        return sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db"))

    def edit(self, body):
        return self.svc.request("POST", "/tilvo/edit", body=body, headers={"Origin": ORIGIN})

    def hand_over(self, user="alice", token="tok-1"):
        device_id = self.edit(edit_body(self.fake, "/x.txt", user)).json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": token, "device_id": device_id, "redirect_url": "/apps"})
        self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 302)
        return device_id

    def overlap(self, n, fn):
        answers, barrier = [None] * n, threading.Barrier(n)

        def one(i):
            barrier.wait()
            answers[i] = fn(i)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    def test_overlapping_edits_of_one_pair_leave_one_row_with_a_handed_out_token(self):
        # A double click: one edit downloads and opens its copy; the others find that copy just
        # handed to the desktop and answer busy, so none replaces it.
        self.hand_over()
        self.fake.route("GET", "/api/v1/fs-content/docs/report.txt", status=200, body="draft", delay=1.0)
        answers = self.overlap(4, lambda i: self.edit(edit_body(self.fake, "/docs/report.txt")))
        self.assertEqual([a.status for a in answers], [200] * 4)
        tokens = [a.json()["token"] for a in answers if "token" in a.json()]
        self.assertEqual(len(tokens), 1, [a.body for a in answers])
        busy = [a.json().get("reason") for a in answers if "token" not in a.json()]
        self.assertEqual(busy, ["File is already being edited."] * 3)
        with self.db() as db:
            rows = db.execute("select local_file_token from fsfile where fs_path = '/docs/report.txt'").fetchall()
        self.assertEqual(rows, [(tokens[0],)])
        downloads = [r for r in self.fake.requests() if r["path"] == "/api/v1/fs-content/docs/report.txt"]
        self.assertEqual(len(downloads), 1)

    def test_overlapping_first_requests_give_one_device_id_and_one_user_row(self):
        for user in ["bob", "carol", "dave", "erin", "frank"]:
            answers = self.overlap(12, lambda i: self.edit(edit_body(self.fake, "/d/f%d.txt" % i, user=user)))
            ids = {a.json()["data"]["device_id"] for a in answers}
            self.assertEqual(len(ids), 1, (user, ids))
            with self.db() as db:
                users = db.execute("select details from user where username = ?", (user,)).fetchall()
            self.assertEqual(users, [(ids.pop(),)], user)

    def test_an_unreadable_token_keeps_the_row_and_asks_for_a_new_one(self):
        self.hand_over()
        self.fake.route("GET", "/api/v1/fs-content/docs/a.txt", status=200, body="a")
        self.fake.route("GET", "/api/v1/fs-content/docs/b.txt", status=200, body="b")
        self.assertIn("token", self.edit(edit_body(self.fake, "/docs/a.txt")).json())
        key = os.path.join(self.svc.config_dir, "db.key")
        kept = key + ".away"
        self.svc.stop()
        shutil.move(key, kept)

        self.svc.start()
        with self.db() as db:
            self.assertEqual(db.execute("select count(*) from fsfile where fs_path = '/docs/a.txt'").fetchone()[0], 1)
        answer = self.edit(edit_body(self.fake, "/docs/b.txt")).json()
        self.assertEqual(answer["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND")
        self.assertIn("device_id", answer["data"])
        self.assertTrue(self.svc.wait_log("cannot be read"), self.svc.log())
        self.svc.stop()
        shutil.move(kept, key)

        self.svc.start()
        with self.db() as db:
            self.assertEqual(db.execute("select count(*) from fsfile where fs_path = '/docs/a.txt'").fetchone()[0], 1)
        self.assertIn("token", self.edit(edit_body(self.fake, "/docs/b.txt")).json())


if __name__ == "__main__":
    unittest.main()
