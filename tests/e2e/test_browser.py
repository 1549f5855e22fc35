"""A real browser: headless Chromium loads a page served over HTTPS from an address marked as
public, and the page's fetches to the listener (version, then edit with its preflight) must go
through. Chromium holds such requests from a public page to loopback for the user's permission
("local network access"); the test grants it with the feature flag that turns the check into a
warning, as a user's permission would."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import FakeFileServer, Service

PAGE_HOST, PAGE_PORT = "127.0.0.2", 8443
PAGE_ORIGIN = "https://%s:%d" % (PAGE_HOST, PAGE_PORT)
UNTRUSTED_PORT = 8444
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

PAGE = """<!doctype html><meta charset="utf-8"><script>
async function call(path, init) {
  try {
    const r = await fetch("https://127.0.0.1:9404" + path, init);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}
(async () => {
  const out = {};
  out.version = await call("/tilvo/version");
  out.edit = await call("/tilvo/edit", {method: "POST", headers: {"Content-Type": "application/json"},
                                        body: JSON.stringify(%s)});
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script>"""


class PageServer:
    """The web page's own server: HTTPS with a certificate of its own, records what the page reports."""

    def __init__(self, port, edit_body, cert, key):
        self.results = []
        page = (PAGE % json.dumps(edit_body)).encode()
        results = self.results

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                results.append(json.loads(self.rfile.read(n)))
                self.send_response(204)
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer((PAGE_HOST, port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CHROMIUM:
            raise AssertionError("chromium is not installed (scripts/deps.sh installs it)")
        cls.tmp = tempfile.mkdtemp(prefix="tilvo-browser-")
        cls.cert, cls.key = os.path.join(cls.tmp, "page.crt"), os.path.join(cls.tmp, "page.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out", cls.cert,
                        "-days", "2", "-subj", "/CN=" + PAGE_HOST, "-addext", "subjectAltName=IP:" + PAGE_HOST],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.fake = FakeFileServer()
        cls.svc = Service(config=["trusted_origins = " + PAGE_ORIGIN]).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.fake.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def load(self, port):
        body = {"type": "CFS", "fs_path": "/docs/page.txt", "cfs_url": self.fake.url, "user": "paula"}
        page = PageServer(port, body, self.cert, self.key)
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--ignore-certificate-errors",
                "--user-data-dir=" + os.path.join(self.tmp, "profile-%d" % port),
                "--ip-address-space-overrides=%s:%d=public" % (PAGE_HOST, port),
                "--enable-features=LocalNetworkAccessChecks:LocalNetworkAccessChecksWarn/true",
                "https://%s:%d/" % (PAGE_HOST, port)]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 60
            while not page.results and time.time() < end:
                time.sleep(0.2)
        finally:
            proc.kill()
            proc.wait()
            page.close()
        self.assertTrue(page.results, "the page never reported")
        return page.results[0]

    def test_a_public_trusted_page_reaches_version_and_edit(self):
        out = self.load(PAGE_PORT)
        self.assertEqual(out["version"]["status"], 200, out)
        self.assertEqual(json.loads(out["version"]["body"])["tilvo"]["version"]["build"], "83")
        # the edit reaches the service (its preflight passed): no token yet, so the device id comes back
        self.assertEqual(out["edit"]["status"], 200, out)
        self.assertEqual(json.loads(out["edit"]["body"])["errors"][0]["code"], "OAUTH_TOKEN_NOT_FOUND")
        self.assertIn('"OPTIONS /tilvo/edit HTTP/1.1" 200', self.svc.log("access.log"))

    def test_an_untrusted_public_page_is_refused_the_edit(self):
        out = self.load(UNTRUSTED_PORT)
        self.assertEqual(out["version"]["status"], 200, out)
        self.assertEqual(out["edit"]["status"], 403, out)


if __name__ == "__main__":
    unittest.main()
