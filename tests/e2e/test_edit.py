"""The edit, status and oauth operations against the built binary and the fake file server."""
import hashlib
import os
import sqlite3
import threading
import time
import unittest
import urllib.parse

from harness import CORS_HEADERS, TRUSTED_ORIGIN, FakeFileServer, Service

TOKEN = "tok-123456"
ORIGIN = TRUSTED_ORIGIN
UA_PREFIX = "Pelnor/2.4.2.83 (Tilvo; 83; "


def edit_body(fake, path="/docs/report.txt", user="alice", cookies=None, **extra):
    body = {"type": "CFS", "fs_path": path, "cfs_url": fake.url, "user": user}
    if cookies is not None:
        body["cookies"] = cookies
    body.update(extra)
    return body


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeFileServer()
        cls.svc = Service(ssl_on=False, tls=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.fake.close()

    def setUp(self):
        self.fake.reset()

    def db(self):
        return sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db"))

    def edit(self, body, headers=None):
        return self.svc.request("POST", "/tilvo/edit", body=body, headers=headers)

    def hand_over(self, user="alice", token=TOKEN):
        a = self.edit(edit_body(self.fake, user=user))
        device_id = a.json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": token, "device_id": device_id, "redirect_url": "/apps/files"})
        return device_id, self.svc.request("GET", "/tilvo/oauth?" + q)

    def temp_folders(self):
        temp = os.path.join(self.svc.config_dir, "temp")
        return sorted(os.listdir(temp)) if os.path.isdir(temp) else []


class RequestShapes(Base):
    def test_bad_requests_are_400_and_store_nothing(self):
        cases = [
            b"{not json",
            b"[1, 2]",
            {"fs_path": "/a.txt", "cfs_url": "x", "user": "u"},
            {"type": "SC", "fs_path": "/a.txt", "cfs_url": "x", "user": "u"},
            {"type": "CFS", "cfs_url": "x", "user": "u"},
            {"type": "CFS", "fs_path": "/a.txt", "user": "u"},
            {"type": "CFS", "fs_path": "/a.txt", "cfs_url": "x"},
            {"type": "CFS", "fs_path": 7, "cfs_url": "x", "user": "u"},
            {"type": "CFS", "fs_path": "/a.txt", "cfs_url": "x", "user": "u", "cookies": "a=1"},
            {"type": "CFS", "fs_path": "/a.txt", "cfs_url": "x", "user": ""},
        ]
        for path in ["/docs//a.txt", "/docs/./a.txt", "/docs/../a.txt", "/docs/a.txt/", "/"]:
            cases.append({"type": "cfs", "fs_path": path, "cfs_url": "x", "user": "u"})
        for body in cases:
            a = self.edit(body)
            self.assertEqual((a.status, a.body), (400, b""), body)
            self.assertEqual([h for h in a.headers if h[0] != "Content-Length"], CORS_HEADERS)
        with self.db() as db:
            self.assertEqual(db.execute("select count(*) from user").fetchone()[0], 0)
        self.assertIn("Invalid json received", self.svc.log())
        self.assertNotIn("{not json", self.svc.log())
        self.assertIn("Required parameter missing in request json", self.svc.log())

    def test_status_shapes(self):
        a = self.svc.request("POST", "/tilvo/status", body={"tokens": []})
        self.assertEqual(a.body, b'{"status": "success", "file_status": []}')
        for body in [b"nope", {"other": 1}, {"tokens": 5}, b"[]"]:
            self.assertEqual(self.svc.request("POST", "/tilvo/status", body=body).status, 400, body)
        self.assertIn("Invalid json received: 'nope'", self.svc.log())


class NoToken(Base):
    def test_device_id_handed_out_once_per_user(self):
        first = self.edit(edit_body(self.fake, cookies={"sid": "abc"}))
        second = self.edit(edit_body(self.fake, path="/other.txt"))
        self.assertEqual(first.status, 200)
        body = first.json()
        self.assertEqual(list(body), ["status", "errors", "data"])
        self.assertEqual(body["errors"], [{"code": "OAUTH_TOKEN_NOT_FOUND", "msg": "Oauth token not found"}])
        self.assertEqual(second.json()["data"], body["data"])
        self.assertRegex(body["data"]["device_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        with self.db() as db:
            rows = db.execute("select storage_type, username, fs_url, access_token, details from user").fetchall()
        self.assertEqual(rows, [("CFS", "alice", self.fake.url, None, body["data"]["device_id"])])
        self.assertEqual(self.fake.requests(), [], "nothing reaches the file server")


class HandOverAndEdit(Base):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.device_id = None

    def setUp(self):
        super().setUp()
        if HandOverAndEdit.device_id is None:
            HandOverAndEdit.device_id, answer = self.hand_over()
            self.assertEqual(answer.status, 302)
            self.assertEqual(answer.header("Location"), self.fake.url + "/apps/files")
            self.assertEqual(answer.body, b"")

    def test_1_token_stored_protected_and_tracking_posted(self):
        with self.db() as db:
            stored = db.execute("select access_token from user where details = ?", (self.device_id,)).fetchone()[0]
        self.assertIsNotNone(stored)
        self.assertNotIn(TOKEN, stored)
        tracking = self.fake.wait_request(lambda r: r["path"] == "/rest/public/1.0/device/" + self.device_id)
        self.assertIsNotNone(tracking, self.fake.requests())
        self.assertEqual(tracking["method"], "POST")
        self.assertIn(["Authorization", "OAUTH oauth_token=%s,oauth_version=2.0" % TOKEN], tracking["headers"])
        self.assertNotIn(TOKEN, self.svc.log("access.log"))
        self.assertIn("access_token=********", self.svc.log("access.log"))
        self.assertIn("device_id=" + self.device_id, self.svc.log("access.log"))

    def test_2_download_registers_describes_and_opens(self):
        content = "hello \u00e9dit\n" * 1000
        self.fake.route("GET", "/api/v1/fs-content/docs/r%C3%A9port%20one.txt", status=200, body=content)
        before = set(self.temp_folders())
        a = self.edit(edit_body(self.fake, path="/docs/r\u00e9port one.txt", cookies={"sid": "abc", "n": "1"}),
                      headers={"Origin": ORIGIN})
        self.assertEqual(a.status, 200, a.body)
        body = a.json()
        self.assertEqual(list(body), ["status", "token"])
        self.assertEqual(body["status"], "success")
        token = body["token"]
        self.assertIsInstance(token, int)
        folders = sorted(set(self.temp_folders()) - before)
        self.assertEqual(len(folders), 1)
        self.assertRegex(folders[0], r"^[A-Z0-9]{6}$")
        folder = os.path.join(self.svc.config_dir, "temp", folders[0])
        local = os.path.join(folder, "r\u00e9port one.txt")
        with open(local, encoding="utf-8") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(sorted(os.listdir(folder)), ["README.txt", "__tv_edit_state", "r\u00e9port one.txt"])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(local).st_mode & 0o777, 0o600)
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            self.assertEqual(f.read().decode("utf-8"),
                             "Use following information to manually upload file to Pelnor in case of any error:\n\n"
                             "LOCAL FILE PATH: %s\nPELNOR FILE PATH: /docs/r\u00e9port one.txt\n"
                             "USER NAME: alice\nDOMAIN NAME: %s\n" % (local, self.fake.url))
        self.assertEqual(self.svc.opened(), [[local]])
        [req] = [r for r in self.fake.requests() if r["method"] == "GET"]
        self.assertEqual(req["target"], "/api/v1/fs-content/docs/r%C3%A9port%20one.txt")
        names = [h[0] for h in req["headers"]]
        common = ["User-Agent", "X-Pelnor-Action-Source", "Pelnor-Client-Id", "Content-Type", "Connection"]
        self.assertEqual([n for n in names if n in common], common)
        headers = dict(req["headers"])
        self.assertTrue(headers["User-Agent"].startswith(UA_PREFIX), headers["User-Agent"])
        self.assertEqual(headers["X-Pelnor-Action-Source"], "TILVO")
        self.assertEqual(headers["Pelnor-Client-Id"], self.device_id)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Authorization"], "OAUTH oauth_token=%s,oauth_version=2.0" % TOKEN)
        self.assertEqual(headers["Cookie"], "sid=abc; n=1")
        with self.db() as db:
            row = db.execute("select local_path, fs_path, status, local_file_token, cookies from fsfile "
                             "join cookies using (local_user_id)").fetchone()
        self.assertEqual(row[:4], (local, "/docs/r\u00e9port one.txt", "downloaded", token))
        self.assertNotIn(b"abc", bytes(row[4], "utf-8") if isinstance(row[4], str) else row[4])
        # status: known token, unknown token, token as text
        a = self.svc.request("POST", "/tilvo/status", body={"tokens": [token, 12345, str(token)]})
        self.assertEqual(a.json(), {"status": "success",
                                    "file_status": [{"token": token, "status": "downloaded", "modified": False}]})

    def test_3_readme_clash_gets_the_other_name(self):
        self.fake.route("GET", "/api/v1/fs-content/readme.TXT", status=200, body="mine")
        a = self.edit(edit_body(self.fake, path="/readme.TXT"))
        self.assertEqual(a.status, 200, a.body)
        local = [c for c in self.svc.opened() if c[0].endswith("readme.TXT")][0][0]
        folder = os.path.dirname(local)
        self.assertEqual(sorted(os.listdir(folder)), ["README_PELNOR.txt", "__tv_edit_state", "readme.TXT"])
        with open(local) as f:
            self.assertEqual(f.read(), "mine")

    def test_4_download_failures(self):
        cases = [
            (401, 200, {"status": "failure", "errors": [{"code": "OAUTH_TOKEN_INVALID", "msg": "Oauth token is invalid"}],
                        "data": {"device_id": None}}),
            (404, 200, {"status": "failure", "errors": [{"code": "FILE_NOT_FOUND", "msg": "File not found"}]}),
            (403, 403, None),
            (500, 500, None),
        ]
        for server_status, status, body in cases:
            before = set(self.temp_folders())
            self.fake.route("GET", "/api/v1/fs-content/fail.txt", status=server_status, body="error body")
            a = self.edit(edit_body(self.fake, path="/fail.txt"))
            self.assertEqual(a.status, status, server_status)
            if body is None:
                self.assertEqual(a.body, b"")
            else:
                if "data" in body:
                    body["data"]["device_id"] = self.device_id
                self.assertEqual(a.json(), body)
            self.assertEqual(set(self.temp_folders()), before, "a failed download leaves nothing behind")
        with self.db() as db:
            self.assertEqual(db.execute("select count(*) from fsfile where fs_path = '/fail.txt'").fetchone()[0], 0)

    def test_5_unreachable_server_is_500_with_notices(self):
        body = edit_body(self.fake, path="/x.txt")
        body["cfs_url"] = self.fake.url  # same user and server, but the route drops the connection
        self.fake.route("GET", "/api/v1/fs-content/x.txt", drop=True)
        before = set(self.temp_folders())
        a = self.edit(body)
        self.assertEqual((a.status, a.body), (500, b""))
        self.assertEqual(set(self.temp_folders()), before)
        self.assertIn("Error occured while downloading file: '/x.txt'", self.svc.log())
        self.assertTrue(self.svc.wait_log("Opening Failed", timeout=10), self.svc.log())
        log = self.svc.log()
        self.assertLess(log.rfind("Downloading from Pelnor"), log.rfind("Opening Failed"))

    def test_6_busy_path(self):
        self.fake.route("GET", "/api/v1/fs-content/busy.txt", status=200, body="b")
        opened = time.time()
        self.assertEqual(self.edit(edit_body(self.fake, path="/busy.txt")).status, 200)
        with self.db() as db:
            db.execute("update fsfile set status = 'locked' where fs_path = '/busy.txt'")
        a = self.edit(edit_body(self.fake, path="/busy.txt", user="bob"))
        self.assertEqual(a.body, b'{"status": "failure", "reason": "File is already being edited."}')
        self.assertIn("File is in use on local machine: '/busy.txt'", self.svc.log())
        with self.db() as db:
            db.execute("update fsfile set status = 'unlocked+uploaded' where fs_path = '/busy.txt'")
        # A finished edit may be edited again, once its application had the time to take the
        # copy it was handed (10 s) and does not hold it.
        self.assertEqual(self.edit(edit_body(self.fake, path="/busy.txt")).body,
                         b'{"status": "failure", "reason": "File is already being edited."}')
        time.sleep(max(0.0, opened + 10.5 - time.time()))
        self.assertEqual(self.edit(edit_body(self.fake, path="/busy.txt")).json()["status"], "success")
        with self.db() as db:
            self.assertEqual(db.execute("select count(*) from fsfile where fs_path = '/busy.txt'").fetchone()[0], 1)

    def test_7_slow_downloads_hold_only_their_own_slots(self):
        paths = ["/slow/f%02d.txt" % i for i in range(16)]
        for p in paths:
            self.fake.route("GET", "/api/v1/fs-content" + p, status=200, body="s", delay=4)
        answers = {}

        def edit(p):
            answers[p] = self.edit(edit_body(self.fake, path=p)).status

        threads = [threading.Thread(target=edit, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        try:
            def in_flight():
                return len([r for r in self.fake.requests() if r["path"].startswith("/api/v1/fs-content/slow/")])
            end = time.time() + 10
            while in_flight() < 16 and time.time() < end:
                time.sleep(0.05)
            self.assertEqual(in_flight(), 16)
            t0 = time.time()
            a = self.svc.request("POST", "/tilvo/status", body={"tokens": []})
            took = time.time() - t0
            self.assertEqual(a.body, b'{"status": "success", "file_status": []}')
            self.assertLess(took, 1.0)
            self.assertEqual(len(answers), 0, "the downloads are still in flight")
        finally:
            for t in threads:
                t.join(30)
        self.assertEqual(sorted(answers.values()), [200] * 16)


class OriginsAndRedirects(Base):
    def test_untrusted_origins_are_refused(self):
        for op, method in [("edit", "POST"), ("status", "POST"), ("oauth", "GET"), ("terminate", "GET")]:
            a = self.svc.request(method, "/tilvo/" + op, body={"tokens": []} if method == "POST" else None,
                                 headers={"Origin": "https://evil.example"})
            self.assertEqual((a.status, a.body), (403, b""), op)
            self.assertEqual([h for h in a.headers if h[0] != "Content-Length"], CORS_HEADERS)
        self.assertIn("https://evil.example", self.svc.log())
        for origin in ["https://evil.example", "null"]:
            self.assertEqual(self.svc.request("GET", "/tilvo/version", headers={"Origin": origin}).status, 200)
            self.assertEqual(self.svc.request("OPTIONS", "/tilvo/edit", headers={"Origin": origin}).status, 200)
        ok = self.svc.request("POST", "/tilvo/status", body={"tokens": []}, headers={"Origin": ORIGIN})
        self.assertEqual(ok.status, 200)
        a = self.svc.request("GET", "/tilvo/terminate", headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual(a.status, 403)
        self.assertIsNone(self.svc.proc.poll())

    def test_oauth_refuses_foreign_redirects_and_missing_parameters(self):
        device_id = self.edit(edit_body(self.fake)).json()["data"]["device_id"]
        for target in ["//evil.example/x", "https://evil.example", "/\\evil.example", "@evil.example"]:
            q = urllib.parse.urlencode({"access_token": "t", "device_id": device_id, "redirect_url": target})
            a = self.svc.request("GET", "/tilvo/oauth?" + q)
            self.assertEqual((a.status, a.body), (400, b""), target)
        a = self.svc.request("GET", "/tilvo/oauth?access_token=t&device_id=" + device_id)
        self.assertEqual((a.status, a.body), (400, b""))
        self.assertEqual(self.svc.request("POST", "/tilvo/oauth?access_token=t&device_id=d&redirect_url=/").status, 404)
        q = urllib.parse.urlencode({"access_token": "t", "device_id": "unknown", "redirect_url": "/"})
        self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 404)
        with self.db() as db:
            self.assertEqual(db.execute("select access_token from user").fetchall(), [(None,)])


class Restart(unittest.TestCase):
    def test_oauth_after_restart_stores_token_but_answers_500_and_modified_once(self):
        fake = FakeFileServer()
        svc = Service(ssl_on=False, tls=False)
        try:
            fake.route("GET", "/api/v1/fs-content/m.txt", status=200, body="m")
            svc.start()
            device_id = svc.request("POST", "/tilvo/edit", body=edit_body(fake)).json()["data"]["device_id"]
            svc.stop()
            svc.start()
            q = urllib.parse.urlencode({"access_token": TOKEN, "device_id": device_id, "redirect_url": "/"})
            a = svc.request("GET", "/tilvo/oauth?" + q)
            self.assertEqual((a.status, a.body), (500, b""))
            a = svc.request("POST", "/tilvo/edit", body=edit_body(fake, path="/m.txt"))
            self.assertEqual(a.status, 200, a.body)
            self.assertIn("token", a.json(), a.body)
            token = a.json()["token"]
            svc.stop()
            with sqlite3.connect(os.path.join(svc.config_dir, "pelnor_edit.db")) as db:
                db.execute("update fsfile set fs_refresh = 'required'")
            svc.start()
            polls = [svc.request("POST", "/tilvo/status", body={"tokens": [token]}).json()["file_status"]
                     for _ in range(2)]
            self.assertEqual([p[0]["modified"] for p in polls], [True, False])
        finally:
            svc.cleanup()
            fake.close()


if __name__ == "__main__":
    unittest.main()
