"""What the service writes to its logs: one line per record whatever a request holds, bounded bodies."""
import os
import re
import socket
import time
import unittest

from harness import PORT, Service

ORIGIN = "https://pelnor.com"
# Raw control characters other than the line break that ends each line.
RAW_CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f]")


def raw_exchange(data):
    """Sends raw bytes over plain HTTP and reads until the service closes the connection."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=15) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


class Logs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(ssl_on=False, tls=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def lines(self, name):
        return self.svc.log(name).splitlines()

    def test_control_characters_of_a_request_leave_one_access_line(self):
        self.svc.request("GET", "/tilvo/version")
        self.assertTrue(self.svc.wait_log("GET /tilvo/version HTTP/1.1", "access.log"))
        before = len(self.lines("access.log"))
        raw_exchange(b"GET /tilvo/version?x=\x1b[2J\nforged\n\r127.0.0.1 - - \"GET /x HTTP/1.1\" 200 HTTP/1.1\r\n"
                     b"Host: 127.0.0.1\r\n"
                     b"User-Agent: ua\n127.0.0.1 - - forged\x1b]0;title\x07\r\x00\x7f\r\n\r\n")
        # The listener refuses a head with control characters (400); its access line is one line.
        end = time.time() + 10
        while len(self.lines("access.log")) == before and time.time() < end:
            time.sleep(0.05)
        after = self.lines("access.log")
        self.assertEqual(len(after), before + 1, after[before:])
        self.assertIn('" 400 ', after[-1])
        self.assertIsNone(RAW_CONTROL.search(self.svc.log("access.log")), after[before:])
        self.assertNotIn("forged", after[-1])

    def test_token_is_masked_whatever_the_spelling_of_its_name(self):
        for name in ["access_token", "access%5Ftoken", "access%5ftoken", "%61ccess_token"]:
            secret = "s3cr3t-" + name.replace("%", "")
            self.svc.request("GET", "/tilvo/oauth?device_id=d-1&%s=%s&redirect_url=/apps" % (name, secret),
                             headers={"Referer": "https://files.pelnor.com/x?%s=%s" % (name, secret)})
            self.assertTrue(self.svc.wait_log("?device_id=d-1&%s=********&redirect_url=/apps" % name, "access.log"),
                            self.svc.log("access.log"))
            self.assertIn("/x?%s=********" % name, self.svc.log("access.log"))
            self.assertNotIn(secret, self.svc.log("access.log"))
            self.assertNotIn(secret, self.svc.log())

    def test_invalid_status_body_is_one_bounded_line(self):
        body = b"[\"a\r\nERROR [01/Jan/2026:00:00:00] CLIENT  forged\x1b[2J\"" + b"x" * (200 * 1024)
        a = self.svc.request("POST", "/tilvo/status", body=body, headers={"Origin": ORIGIN})
        self.assertEqual(a.status, 400)
        self.assertTrue(self.svc.wait_log("Invalid json received: "), self.svc.log())
        lines = [l for l in self.lines("error.log") if "CLIENT  forged" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("\\r\\nERROR [01/Jan/2026:00:00:00] CLIENT  forged\\x1b[2J", lines[0])
        self.assertIn("bytes in all]", lines[0])
        self.assertLess(len(lines[0]), 1024 + 200, lines[0][:200])
        self.assertIsNone(RAW_CONTROL.search(self.svc.log()))

    def test_many_large_invalid_bodies_do_not_rotate_the_error_log(self):
        body = b"{" + b"x" * (1024 * 1024 - 1)
        statuses = set()
        for _ in range(40):
            statuses.add(self.svc.request("POST", "/tilvo/status", body=body, headers={"Origin": ORIGIN}).status)
        self.assertLessEqual(statuses, {400, 413})
        logs = os.path.join(self.svc.config_dir, "logs")
        self.assertEqual(sorted(os.listdir(logs)), ["access.log", "error.log"])
        self.assertLess(os.path.getsize(os.path.join(logs, "error.log")), 256 * 1024)


if __name__ == "__main__":
    unittest.main()
