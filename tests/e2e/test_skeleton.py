"""The listener, its headers, TLS, configuration failures, terminate and the start-up notice."""
import os
import socket
import ssl
import time
import unittest

from harness import CORS_HEADERS, PORT, Service

VERSION_BODY = (b'{"status": "success", "tilvo": {"version": '
                b'{"major": 2, "minor": 4, "patch": 2, "build": "83"}}}')
OPS = ["version", "terminate", "oauth", "status", "edit"]


def cors_part(answer):
    """The headers before Content-Length, which the listener adds last."""
    return [h for h in answer.headers if h[0].lower() != "content-length"]


class HttpsListener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_version_body_and_headers_exact(self):
        a = self.svc.request("GET", "/tilvo/version?anything=1")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.body, VERSION_BODY)
        self.assertEqual(cors_part(a), CORS_HEADERS)
        self.assertEqual([k for k, _ in a.headers if k.lower() == "connection"], ["connection"])

    def test_connection_really_closed(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.svc.config_dir, "cert_chain.txt"))
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"GET /tilvo/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          b"GET /tilvo/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                data = b""
                while True:
                    try:
                        chunk = s.recv(65536)
                    except (ssl.SSLError, ConnectionResetError):
                        break
                    if not chunk:
                        break
                    data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200"), 1, data)
        self.assertTrue(data.endswith(VERSION_BODY))

    def test_silent_connections_do_not_delay_version(self):
        silent = []
        try:
            for i in range(40):
                s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                if i % 2:  # half of them get through the handshake and stop in the head
                    ctx = ssl.create_default_context(cafile=os.path.join(self.svc.config_dir, "cert_chain.txt"))
                    s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
                    s.sendall(b"GET /tilvo/version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag")
                silent.append(s)
            t0 = time.time()
            a = self.svc.request("GET", "/tilvo/version")
            took = time.time() - t0
            self.assertEqual((a.status, a.body), (200, VERSION_BODY))
            self.assertLess(took, 1.0)
        finally:
            for s in silent:
                s.close()

    def test_options_on_every_operation(self):
        for op in OPS:
            a = self.svc.request("OPTIONS", "/tilvo/" + op)
            self.assertEqual((a.status, a.body), (200, b""), op)
            self.assertEqual(cors_part(a), CORS_HEADERS, op)
        self.assertIsNone(self.svc.proc.poll(), "OPTIONS on terminate must not exit")

    def test_get_on_post_operations_is_404_with_headers(self):
        for op in ["status", "edit"]:
            a = self.svc.request("GET", "/tilvo/" + op)
            self.assertEqual((a.status, a.body), (404, b""), op)
            self.assertEqual(cors_part(a), CORS_HEADERS, op)

    def test_unknown_path_and_oversized_body(self):
        a = self.svc.request("GET", "/tilvo/nothing")
        self.assertEqual((a.status, a.body), (404, b""))
        self.assertEqual(cors_part(a), CORS_HEADERS)
        a = self.svc.request("POST", "/tilvo/edit", body=b"x" * (1024 * 1024 + 1))
        self.assertEqual((a.status, a.body), (413, b""))
        self.assertEqual(cors_part(a), CORS_HEADERS)

    def test_bound_to_loopback_only(self):
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        port_hex = "%04X" % PORT
        listening = [r[1] for r in rows if r[3] == "0A" and r[1].endswith(":" + port_hex)]
        self.assertEqual(listening, ["0100007F:" + port_hex])

    def test_access_log_lines(self):
        self.svc.request("GET", "/tilvo/version", headers={"User-Agent": "e2e-agent"})
        self.assertTrue(self.svc.wait_log('"GET /tilvo/version HTTP/1.1" 200 %d "-" "e2e-agent"' % len(VERSION_BODY), "access.log"),
                        self.svc.log("access.log"))


class PlainHttpAndStartup(unittest.TestCase):
    def test_ssl_other_than_exactly_true_serves_plain_http(self):
        for value in ["false", "True"]:
            svc = Service(ssl_on=False, tls=False, config=["ssl = " + value])
            try:
                svc.start()
                a = svc.request("GET", "/tilvo/version")
                self.assertEqual(a.body, VERSION_BODY)
            finally:
                svc.cleanup()

    def test_missing_tls_files_refuse_start(self):
        svc = Service(tls=False)
        try:
            svc.start(wait=False)
            code = svc.wait_exit()
            self.assertNotEqual(code, 0)
            err = svc.stderr()
            self.assertIn("cert.txt", err)
            self.assertIn("ssl=false", err)
            self.assertIn(svc.config_dir, err)
            self.assertIn("cert.txt", svc.log())
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", PORT))  # nothing listens
        finally:
            svc.cleanup()

    def test_port_in_use_is_reported(self):
        svc = Service(ssl_on=False, tls=False)
        try:
            with socket.socket() as holder:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("127.0.0.1", PORT))
                holder.listen(1)
                svc.start(wait=False, check_port=False)
                self.assertEqual(svc.wait_exit(), 76)
            self.assertIn("127.0.0.1:9404", svc.stderr())
            self.assertIn("Another program holds the port", svc.log())
        finally:
            svc.cleanup()

    def test_malformed_config_names_the_line(self):
        svc = Service(ssl_on=False, tls=False)
        svc.write_config(["ssl = false", "proxy_host"])
        try:
            svc.start(wait=False)
            self.assertNotEqual(svc.wait_exit(), 0)
            self.assertIn("proxy_host", svc.stderr())
        finally:
            svc.cleanup()

    def test_installation_marker_queues_notice_once(self):
        svc = Service(ssl_on=False, tls=False)
        try:
            open(os.path.join(svc.config_dir, ".done_installation"), "w").close()
            svc.start()
            self.assertTrue(svc.wait_log("cmd: 3, data: ", timeout=10), svc.log())
            self.assertEqual(svc.log().count("cmd: 3, data: "), 1, svc.log())
            self.assertIn("==> Starting Tilvo 2.4.2.83", svc.log())
            self.assertFalse(os.path.exists(os.path.join(svc.config_dir, ".done_installation")))
            svc.stop()
            svc.start()
            time.sleep(2.5)  # the notifier drains once a second: give it two runs
            self.assertEqual(svc.log().count("cmd: 3, data: "), 1)
            self.assertEqual(svc.log().count("==> Starting Tilvo"), 2)
        finally:
            svc.cleanup()


class Terminate(unittest.TestCase):
    def test_terminate_and_force(self):
        for query in ["", "?force=0"]:
            svc = Service(ssl_on=False, tls=False)
            try:
                svc.start()
                try:
                    svc.request("GET", "/tilvo/terminate" + query)
                except Exception:
                    pass  # no answer: the process ends while the request is open
                self.assertEqual(svc.wait_exit(), 0)
                self.assertEqual("Force quit Tilvo." in svc.log(), query != "", svc.log())
            finally:
                svc.cleanup()

    def test_rebound_host_cannot_terminate(self):
        svc = Service(ssl_on=False, tls=False)
        try:
            svc.start()
            for host in ["rebound.example:9404", "rebound.example", "127.0.0.1.rebound.example:9404"]:
                for query in ["", "?force=1"]:
                    a = svc.request("GET", "/tilvo/terminate" + query,
                                    headers={"Host": host, "Sec-Fetch-Site": "same-origin"})
                    self.assertEqual((a.status, a.body), (403, b""), host)
                    self.assertEqual(cors_part(a), CORS_HEADERS, host)
            a = svc.request("GET", "/tilvo/version", headers={"Host": "LOCALHOST:9404"})
            self.assertEqual((a.status, a.body), (200, VERSION_BODY))
            self.assertIsNone(svc.proc.poll(), "the service must stay up")
            self.assertNotIn("Force quit Tilvo.", svc.log())
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
