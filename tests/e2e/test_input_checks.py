"""Hostile input at the endpoints: missing origins, deep or out-of-range bodies, server paths that
would steer the download, control characters bound for a Location header, long file names."""
import json
import os
import socket
import sqlite3
import time
import unittest
import urllib.parse

from harness import CORS_HEADERS, PORT, TRUSTED_ORIGIN, FakeFileServer, Service
from test_edit import TOKEN, edit_body


def nested(levels, inner=""):
    return "[" * levels + inner + "]" * levels


def cookies_body(fake, cookies_json):
    """An edit body whose "cookies" member is the given JSON text."""
    return ('{"type": "CFS", "fs_path": "/docs/a.txt", "cfs_url": "%s", "user": "alice", "cookies": %s}'
            % (fake.url, cookies_json))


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

    def db_rows(self, query, *args):
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db")) as db:
            return db.execute(query, args).fetchall()

    def temp_folders(self):
        temp = os.path.join(self.svc.config_dir, "temp")
        return sorted(os.listdir(temp)) if os.path.isdir(temp) else []

    def edit(self, body, **kw):
        return self.svc.request("POST", "/tilvo/edit", body=body, **kw)


class WithoutToken(Base):
    def test_edit_and_status_need_an_origin(self):
        for op, body in [("edit", edit_body(self.fake, user="olivia")), ("status", {"tokens": []})]:
            a = self.svc.request("POST", "/tilvo/" + op, body=body, origin=None)
            self.assertEqual((a.status, a.body), (403, b""), op)
            self.assertEqual([h for h in a.headers if h[0] != "Content-Length"], CORS_HEADERS)
            self.assertIn("Refused request to %s without an Origin header" % op, self.svc.log())
            # a preflight carries no Origin requirement
            self.assertEqual(self.svc.request("OPTIONS", "/tilvo/" + op, origin=None).status, 200)
        self.assertEqual(self.db_rows("select * from user where username = 'olivia'"), [],
                         "the refused edit stored nothing")
        self.assertEqual(self.svc.request("GET", "/tilvo/version").status, 200)
        self.assertEqual(self.svc.request("POST", "/tilvo/status", body={"tokens": []}).status, 200)

    def test_deep_and_out_of_range_bodies_are_400_and_the_service_goes_on(self):
        # 10,000 levels is a 20 KB body; 100,000 levels overflowed a worker's stack when the
        # cookies were written back out unbounded
        deep = [cookies_body(self.fake, '{"k": %s}' % nested(levels)) for levels in (10000, 100000)]
        for path, body in [("edit", deep[0]), ("edit", deep[1]), ("status", '{"tokens": %s}' % nested(10000)),
                           ("edit", "[1e999999]"), ("status", "[1e999999]"),
                           ("edit", cookies_body(self.fake, '{"n": 1e999999}')),
                           ("status", '{"tokens": [1e999999]}'),
                           # the body object is the first level: 64 in all is allowed, 65 is not
                           ("edit", cookies_body(self.fake, '{"k": %s}' % nested(63, "1")))]:
            a = self.svc.request("POST", "/tilvo/" + path, body=body)
            self.assertEqual((a.status, a.body), (400, b""), (path, body[:80]))
        self.assertIsNone(self.svc.proc.poll(), self.svc.stderr())
        self.assertEqual(self.svc.request("GET", "/tilvo/version").status, 200)
        a = self.edit(cookies_body(self.fake, '{"k": %s}' % nested(62, "1")))
        self.assertEqual(a.status, 200, a.body)
        self.assertEqual(a.json()["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND")

    def test_control_characters_in_cfs_url_are_refused_before_anything_is_stored(self):
        for tail in ["\r\nSet-Cookie: sid=evil", "\nLocation: https://evil.example", "\t", "\x00", "\x7f", "\x1b"]:
            body = edit_body(self.fake, user="mallory")
            body["cfs_url"] = self.fake.url + tail
            a = self.edit(body)
            self.assertEqual((a.status, a.body), (400, b""), repr(tail))
        self.assertEqual(self.db_rows("select * from user where username = 'mallory'"), [])

    def test_control_characters_in_redirect_url_are_refused_and_the_token_not_stored(self):
        device_id = self.edit(edit_body(self.fake, user="carol")).json()["data"]["device_id"]
        for target in ["/apps\r\nSet-Cookie: sid=evil", "/apps\nLocation: https://evil.example", "/a\tb", "/a\x00",
                       "/a\x7f"]:
            q = urllib.parse.urlencode({"access_token": "t", "device_id": device_id, "redirect_url": target})
            a = self.svc.request("GET", "/tilvo/oauth?" + q)
            self.assertEqual((a.status, a.body), (400, b""), repr(target))
            self.assertIsNone(a.header("Set-Cookie"))
        self.assertEqual(self.db_rows("select access_token from user where details = ?", device_id), [(None,)])

    def test_empty_or_broken_tokens_are_refused_and_nothing_stored(self):
        device_id = self.edit(edit_body(self.fake, user="trent")).json()["data"]["device_id"]
        for token in ["", "t\r\nX-Evil: 1", "t\nx", "t\x00x", "\x1b[2J", "t\x7f"]:
            q = urllib.parse.urlencode({"access_token": token, "device_id": device_id, "redirect_url": "/apps"})
            a = self.svc.request("GET", "/tilvo/oauth?" + q)
            self.assertEqual((a.status, a.body), (400, b""), repr(token))
        self.assertEqual(self.db_rows("select access_token from user where details = ?", device_id), [(None,)])
        # a good token still goes through afterwards
        q = urllib.parse.urlencode({"access_token": "good", "device_id": device_id, "redirect_url": "/apps"})
        self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 302)

    def test_user_names_with_control_characters_are_refused(self):
        for user in ["eve\nPELNOR FILE PATH: /etc/passwd", "eve\r", "eve\x00", "eve\t", "eve\x1b"]:
            a = self.edit(edit_body(self.fake, user=user))
            self.assertEqual((a.status, a.body), (400, b""), repr(user))
        self.assertEqual(self.db_rows("select * from user where username like 'eve%'"), [])
        self.assertEqual([r for r in self.fake.requests() if "fs-content" in r["path"]], [])

    def test_a_server_path_that_is_not_utf8_is_refused(self):
        body = ('{"type": "CFS", "fs_path": "/docs/caf\xe9.txt", "cfs_url": "%s", "user": "latin"}'
                % self.fake.url).encode("latin-1")
        a = self.edit(body)
        self.assertEqual((a.status, a.body), (400, b""))
        self.assertEqual([r for r in self.fake.requests() if "fs-content" in r["path"]], [])

    def test_routing_on_raw_segments_and_the_absolute_form(self):
        cases = [("/tilvo/version", "127.0.0.1", 200), ("/tilvo/%76ersion", "127.0.0.1", 200),
                 ("/%2Ftilvo%2Fversion", "127.0.0.1", 404), ("/tilvo%2Fversion", "127.0.0.1", 404),
                 ("/tilvo/version%2F", "127.0.0.1", 404), ("//tilvo/version", "127.0.0.1", 404),
                 ("/tilvo/version/", "127.0.0.1", 404),
                 # the absolute form: its authority takes the place of Host
                 ("https://127.0.0.1:9404/tilvo/version", "127.0.0.1", 200),
                 ("http://localhost/tilvo/version?x=1", "evil.example", 200),
                 ("HTTPS://127.0.0.1:9404/tilvo/version", "127.0.0.1", 200),
                 ("https://evil.example/tilvo/version", "127.0.0.1", 403),
                 ("https://127.0.0.1:9404/%2Ftilvo%2Fversion", "127.0.0.1", 404),
                 ("https://u@127.0.0.1:9404/tilvo/version", "127.0.0.1", 400),
                 ("tilvo/version", "127.0.0.1", 400)]
        for target, host, want in cases:
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode())
                answer = s.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % want), (target, host, answer[:40]))

    def test_private_network_preflights(self):
        pna = "Access-Control-Request-Private-Network"
        cases = [  # (path, origin, request header value, allowed)
            ("/tilvo/edit", TRUSTED_ORIGIN, "true", True),
            ("/tilvo/version", "https://pelnor.com", "true", True),
            ("/tilvo/status", TRUSTED_ORIGIN, "TRUE", True),
            ("/tilvo/edit", TRUSTED_ORIGIN, None, False),
            ("/tilvo/edit", TRUSTED_ORIGIN, "false", False),
            ("/tilvo/edit", "https://evil.example", "true", False),
            ("/tilvo/edit", "https://files.pelnor.com:evil", "true", False),
            ("/tilvo/edit", None, "true", False),
            ("/tilvo/nothing", TRUSTED_ORIGIN, "true", False),
        ]
        for path, origin, value, allowed in cases:
            headers = {"Access-Control-Request-Method": "POST"}
            if origin:
                headers["Origin"] = origin
            if value:
                headers[pna] = value
            a = self.svc.request("OPTIONS", path, headers=headers, origin=None)
            want_status = 404 if path.endswith("nothing") else 200
            self.assertEqual((a.status, a.body), (want_status, b""), (path, origin, value))
            self.assertEqual(a.header("Access-Control-Allow-Private-Network"), "true" if allowed else None,
                             (path, origin, value))


class WithToken(Base):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        device_id = cls.svc.request("POST", "/tilvo/edit", body=edit_body(cls.fake)).json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": TOKEN, "device_id": device_id, "redirect_url": "/"})
        assert cls.svc.request("GET", "/tilvo/oauth?" + q).status == 302
        # the token hand-over posts the device record in the background: let it land first
        assert cls.fake.wait_request(lambda r: r["path"].endswith("/device/" + device_id))

    def test_refused_server_paths_make_no_server_call(self):
        paths = ["a.txt", ".", "..", "../..", "../../private/admin/export", "/a/../b.txt", "/./a", "/a/./b", "/..",
                 "/a/..", "/a\x01b", "/a\nb", "/a\rb", "/a\tb", "/a\x00b", "/a\x7f"]
        before = set(self.temp_folders())
        rows = self.db_rows("select * from fsfile")
        for path in paths:
            a = self.edit(edit_body(self.fake, path=path))
            self.assertEqual((a.status, a.body), (400, b""), repr(path))
        self.assertEqual(self.fake.requests(), [])
        self.assertEqual(set(self.temp_folders()), before)
        self.assertEqual(self.db_rows("select * from fsfile"), rows)
        # the same user and server reach the file server with a plain path
        self.fake.route("GET", "/api/v1/fs-content/ok/file.txt", status=200, body="ok")
        a = self.edit(edit_body(self.fake, path="/ok/file.txt"))
        self.assertEqual(a.status, 200, a.body)
        self.assertEqual([r["target"] for r in self.fake.requests()], ["/api/v1/fs-content/ok/file.txt"])

    def test_long_file_names_download(self):
        # 240 bytes; 250 and 255 (the file-system limit) leave no room for a transfer suffix
        names = ["n" * 236 + ".txt", "m" * 246 + ".txt", "\u00e9" * 125 + "l.txt"]
        for name in names:
            raw = name.encode("utf-8")
            self.assertIn(len(raw), (240, 250, 255))
            self.fake.route("GET", "/api/v1/fs-content/" + urllib.parse.quote(raw), status=200, body="long " + name)
            before = set(self.temp_folders())
            a = self.edit(edit_body(self.fake, path="/" + name))
            self.assertEqual(a.status, 200, (len(raw), a.body, self.svc.log()[-2000:]))
            [folder] = sorted(set(self.temp_folders()) - before)
            folder = os.path.join(self.svc.config_dir, "temp", folder)
            self.assertEqual(sorted(os.listdir(folder)), sorted(["README.txt", name]))
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                self.assertEqual(f.read(), "long " + name)
            self.assertEqual(self.db_rows("select local_path from fsfile where fs_path = ?", "/" + name),
                             [(os.path.join(folder, name),)])
        # beyond the limit no local file can hold it: a failed download that leaves nothing behind
        name = "o" * 252 + ".txt"
        self.fake.route("GET", "/api/v1/fs-content/" + name, status=200, body="too long")
        before = set(self.temp_folders())
        a = self.edit(edit_body(self.fake, path="/" + name))
        self.assertEqual((a.status, a.body), (500, b""))
        self.assertEqual(set(self.temp_folders()), before)
        self.assertEqual(self.db_rows("select * from fsfile where fs_path = ?", "/" + name), [])

    def live_token(self, path="/live/doc.txt"):
        self.fake.route("GET", "/api/v1/fs-content" + path, status=200, body="x")
        a = self.edit(edit_body(self.fake, path=path))
        self.assertEqual(a.status, 200, a.body)
        return a.json()["token"]

    def rss_kib(self):
        with open("/proc/%d/status" % self.svc.proc.pid) as f:
            return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])

    def test_file_server_statuses_are_relayed_as_valid_answers(self):
        # (file server status, our status, status line, whether a Content-Length is sent)
        cases = [(204, 204, "HTTP/1.1 204 No Content", False), (418, 418, "HTTP/1.1 418 ", True),
                 (409, 409, "HTTP/1.1 409 Conflict", True), (451, 451, "HTTP/1.1 451 Unavailable For Legal Reasons", True),
                 (299, 299, "HTTP/1.1 299 ", True), (600, 502, "HTTP/1.1 502 Bad Gateway", True),
                 (999, 502, "HTTP/1.1 502 Bad Gateway", True)]
        body = json.dumps(edit_body(self.fake, path="/relay.txt")).encode()
        for server_status, status, line, has_length in cases:
            self.fake.route("GET", "/api/v1/fs-content/relay.txt", status=server_status, body="")
            with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
                s.sendall(b"POST /tilvo/edit HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\nContent-Length: %d\r\n\r\n"
                          % (TRUSTED_ORIGIN.encode(), len(body)) + body)
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            head = answer.split(b"\r\n\r\n")[0].decode()
            self.assertTrue(head.split("\r\n")[0].startswith(line), (server_status, head[:60]))
            self.assertEqual("Content-Length:" in head, has_length, (server_status, head))

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.svc.proc.pid))

    def test_hand_overs_while_a_tracking_post_hangs_use_one_worker(self):
        device_id = self.edit(edit_body(self.fake, user="dave")).json()["data"]["device_id"]
        self.fake.route("POST", "/rest/public/1.0/device/" + device_id, status=200, body="{}", delay=4)
        q = urllib.parse.urlencode({"access_token": "dave-token", "device_id": device_id, "redirect_url": "/"})
        started = time.time()
        self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 302)
        self.assertTrue(self.fake.wait_request(lambda r: r["path"].endswith("/device/" + device_id)))
        before = self.thread_count()
        for _ in range(200):
            self.assertEqual(self.svc.request("GET", "/tilvo/oauth?" + q).status, 302)
        self.assertLessEqual(self.thread_count(), before + 2)
        # the hanging post, then the one that waited in its place (and those of the start-up
        # tracking run when it fell in this test), not one per hand-over
        time.sleep(max(0.0, started + 9.0 - time.time()))
        posts = [r for r in self.fake.requests() if r["path"].endswith("/device/" + device_id)]
        self.assertGreaterEqual(len(posts), 2)
        self.assertLessEqual(len(posts), 5)

    def test_status_answers_each_distinct_token_once_and_refuses_more_than_1000(self):
        t, u = self.live_token("/live/one.txt"), self.live_token("/live/two.txt")
        a = self.svc.request("POST", "/tilvo/status", body={"tokens": [t, u, t, t, u, 5]})
        self.assertEqual([e["token"] for e in a.json()["file_status"]], [t, u])
        for n, want in [(1000, 200), (1001, 400)]:
            a = self.svc.request("POST", "/tilvo/status", body={"tokens": [t] * n})
            self.assertEqual(a.status, want, n)
        self.assertIn("Refused status request naming more than 1000 tokens", self.svc.log())

    def test_128_unread_status_answers_keep_the_service_small(self):
        t = self.live_token("/live/rss.txt")
        one = b"%d, " % t
        repeated = b'{"tokens": [' + one * ((1024 * 1024 - 40) // len(one)) + b"%d]}" % t
        padded = b'{"tokens": [' + one * 999 + b"%d]" % t
        padded += b" " * (1024 * 1024 - 1 - len(padded)) + b"}"
        socks = []
        before = self.rss_kib()
        answered = self.svc.log("access.log").count("POST /tilvo/status")
        try:
            for i in range(128):
                body = repeated if i % 2 else padded
                s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"POST /tilvo/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n"
                          b"Content-Length: %d\r\n\r\n" % (TRUSTED_ORIGIN.encode(), len(body)) + body)
                socks.append(s)
            # every request has been answered (its access line written) while none is read
            end = time.time() + 60
            while self.svc.log("access.log").count("POST /tilvo/status") < answered + 128 and time.time() < end:
                time.sleep(0.1)
            rss = self.rss_kib()
            self.assertLess(rss, 64 * 1024, "RSS %d KiB with 128 unread answers" % rss)
            print("status: RSS %d KiB before, %d KiB with 128 unread connections" % (before, rss))
        finally:
            for s in socks:
                s.close()
        self.assertEqual(self.svc.request("GET", "/tilvo/version").status, 200)


if __name__ == "__main__":
    unittest.main()
