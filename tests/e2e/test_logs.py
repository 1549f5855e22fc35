"""What the service writes to its logs: one line per record whatever a request holds, bounded bodies."""
import glob
import os
import re
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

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


def flood_request(i):
    """One of the requests any web page can send at will, each with large outside values."""
    big = "p" * (60 * 1024)
    kind = i % 5
    if kind == 0:  # an image load of a long path
        head = "GET /%s.png HTTP/1.1\r\nHost: 127.0.0.1\r\n" % big
    elif kind == 1:  # long User-Agent and Referer
        head = ("GET /tilvo/version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\nReferer: https://x/%s\r\n"
                % (big[:30000], big[:30000]))
    elif kind == 2:  # a refused oauth return path
        head = ("GET /tilvo/oauth?access_token=t&device_id=d&redirect_url=https://evil/%s HTTP/1.1\r\n"
                "Host: 127.0.0.1\r\n" % ("r" * 8192))
    elif kind == 3:  # a foreign Host
        head = "GET /tilvo/version?%s HTTP/1.1\r\nHost: evil.example\r\n" % big[:20000]
    else:  # an untrusted origin with an invalid body
        head = ("POST /tilvo/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example/%s\r\n"
                "Content-Length: 5\r\n\r\n{bad}" % big[:20000])
        return raw_exchange(head.encode())
    return raw_exchange((head + "\r\n").encode())


class Flooding(unittest.TestCase):
    def setUp(self):
        self.svc = Service(ssl_on=False, tls=False).start()

    def tearDown(self):
        self.svc.cleanup()

    def all_logs(self):
        text = ""
        for path in glob.glob(os.path.join(self.svc.config_dir, "logs", "*.log*")):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def test_five_thousand_hostile_requests_leave_an_earlier_marker(self):
        marker = "marker-6b1f0c"
        self.svc.request("GET", "/tilvo/oauth?access_token=t&device_id=d&redirect_url=" + marker)
        self.assertTrue(self.svc.wait_log(marker))
        self.assertTrue(self.svc.wait_log(marker, "access.log"))
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(flood_request, range(5000)))
        self.assertTrue(all(a.startswith(b"HTTP/1.1 ") for a in answers))
        logs = self.all_logs()
        self.assertTrue("redirect_url=%s HTTP/1.1" % marker in logs, "the access line of the marker is gone")
        self.assertTrue("Refused redirect target '%s'" % marker in logs, "the error line of the marker is gone")
        error_log = self.svc.log()
        # after 20 lines of a kind, a summary instead of a line each
        for text in ["Refused redirect target", "Refused request naming a host", "from untrusted origin"]:
            self.assertLessEqual(error_log.count(text), 20, text)
        # every value is cut to its bound: no line holds more than 1 KiB of one outside value
        self.assertFalse(re.search("p{1100}|r{1100}", logs), "an outside value longer than 1 KiB was logged")


if __name__ == "__main__":
    unittest.main()
