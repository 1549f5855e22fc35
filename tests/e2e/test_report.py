"""Error reports and device tracking of the built binary: a fake store endpoint (the fake
server, a real HTTP server on loopback) receives an event only after the server settings gave a
positive "sentrySampleRate"; the device record reaches every stored user's server about 5 s
after start."""
import base64
import json
import time
import unittest
import urllib.parse

from harness import FakeFileServer, Service

ORIGIN = "https://pelnor.com"
KEY = "0123456789abcdef0123456789abcdef"
STORE_PATH = "/api/42/store/"


def check_event(test, raw):
    """The fields the store's readers need, and text that strict parsers take (UTF-8, no lone
    surrogate escapes)."""
    event = json.loads(raw.decode("utf-8"))

    def walk(v):
        if isinstance(v, str):
            v.encode("utf-8")  # raises for a lone surrogate
        elif isinstance(v, dict):
            for k, m in v.items():
                walk(k)
                walk(m)
        elif isinstance(v, list):
            for m in v:
                walk(m)
    walk(event)
    test.assertRegex(event["event_id"], r"^[0-9a-f]{32}$")
    for key in ("timestamp", "level", "platform", "logger"):
        test.assertTrue(isinstance(event.get(key), str) and event[key], key)
    test.assertTrue(event["extra"]["th_name"])
    if "exception" in event:
        for v in event["exception"]["values"]:
            test.assertIsInstance(v["type"], str)
            test.assertIsInstance(v["value"], str)
            test.assertTrue(v["stacktrace"]["frames"])
    else:
        test.assertTrue(event["stacktrace"]["frames"])
    return event


class ReportsAndTracking(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = FakeFileServer()
        cls.b = FakeFileServer()
        cls.store = FakeFileServer()
        cls.home = None

    @classmethod
    def tearDownClass(cls):
        for fake in (cls.a, cls.b, cls.store):
            fake.close()

    def setUp(self):
        for fake, rate in ((self.a, 1.0), (self.b, 1.0)):
            fake.reset()
            fake.route("GET", "/v5/settings", status=200, body=json.dumps({"settings": {"sentrySampleRate": rate}}))
        self.store.reset()
        self.store.route("POST", STORE_PATH, status=200, body="{}")
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.cleanup()
        # every event that reached the store during the test, whatever the test looked at
        for r in self.store.requests():
            if r["path"] == STORE_PATH:
                check_event(self, base64.b64decode(r["body_b64"]) if r.get("body_b64") else r["body"].encode())

    def service(self, home=None):
        dsn = "http://%s@127.0.0.1:%d/42" % (KEY, self.store.port)
        svc = Service(ssl_on=False, tls=False, home=home, config=["sentry_dsn_prod = " + dsn])
        if home is None:
            self.services.append(svc)
        return svc

    def hand_over(self, svc, fake, user, token):
        body = {"type": "CFS", "fs_path": "/docs/a.txt", "cfs_url": fake.url, "user": user}
        a = svc.request("POST", "/tilvo/edit", body=body, headers={"Origin": ORIGIN})
        device_id = a.json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": token, "device_id": device_id, "redirect_url": "/apps/files"})
        self.assertEqual(svc.request("GET", "/tilvo/oauth?" + q).status, 302)
        return device_id

    def bad_edit(self, svc):
        a = svc.request("POST", "/tilvo/edit", body=b"{not json", headers={"Origin": ORIGIN})
        self.assertEqual(a.status, 400)

    def device_posts(self, fake, device_id):
        return [r for r in fake.requests() if r["path"] == "/rest/public/1.0/device/" + device_id]

    def test_events_follow_the_settings_and_tracking_reaches_every_server(self):
        first = self.service().start()
        # No stored user yet: the start-up settings pass gave no rate, so errors stay local.
        self.bad_edit(first)
        dev_a = self.hand_over(first, self.a, "alice", "tok-alice-SECRET")
        dev_b = self.hand_over(first, self.b, "bob", "tok-bob-SECRET")
        self.bad_edit(first)
        self.assertTrue(first.wait_log("Invalid json received"))
        time.sleep(1.0)  # give a wrongly sent event time to arrive
        self.assertEqual([r for r in self.store.requests() if r["path"] == STORE_PATH], [])
        first.stop()

        for fake, dev in ((self.a, dev_a), (self.b, dev_b)):
            fake._control("POST", "clear-requests")
            fake.route("POST", "/rest/public/1.0/device/" + dev, status=200, body="{}")
        second = self.service(home=first.home)
        started = time.time()
        second.start()
        # The first settings pass ran during start-up: reporting is on.
        self.bad_edit(second)
        event_req = self.store.wait_request(lambda r: r["path"] == STORE_PATH and "Invalid json received" in (r["body"] or ""))
        self.assertIsNotNone(event_req, self.store.requests())
        headers = dict((k.lower(), v) for k, v in event_req["headers"])
        self.assertEqual(headers["x-sentry-auth"], "Sentry sentry_version=7, sentry_client=tilvo-report/1.0.0, sentry_key=" + KEY)
        self.assertNotIn("authorization", headers)
        event = json.loads(event_req["body"])
        self.assertEqual(event["release"], "2.4.2")
        self.assertIsNone(event["server_name"])
        self.assertEqual(event["user"], {"username": "bob"})  # the last stored user of the pass
        self.assertEqual(event["tags"]["domain"], "127")
        self.assertEqual(event["extra"]["build_ver"], "2.4.2.83")
        self.assertRegex(event["logentry"]["message"], r"^\[[^]]+\] CLIENT  Invalid json received$")
        self.assertEqual(event["extra"]["th_name"], "request")
        self.assertEqual(event["logger"], "CLIENT")
        frames = event["stacktrace"]["frames"]
        self.assertEqual(len(frames), 7)
        self.assertIn("tilvo::log::write", frames[-1]["function"])  # innermost last
        self.assertTrue(any("Client::edit" in f["function"] for f in frames), frames)
        for r in self.store.requests():
            self.assertNotIn("SECRET", r["body"] or "")

        # The device record reaches both servers about 5 s after start, not at once.
        for fake, dev in ((self.a, dev_a), (self.b, dev_b)):
            post = fake.wait_request(lambda r, dev=dev: r["path"] == "/rest/public/1.0/device/" + dev, timeout=15)
            self.assertIsNotNone(post, fake.requests())
            self.assertGreaterEqual(post["time"] - started, 4.5)
            self.assertLess(post["time"] - started, 12)
            self.assertEqual(json.loads(post["body"])["clientVersion"], "2.4.2.83")
            self.assertEqual(len(self.device_posts(fake, dev)), 1)
        second.cleanup()


if __name__ == "__main__":
    unittest.main()
