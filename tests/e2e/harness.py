"""Runs the built service as a black box: a temporary HOME, a fake xdg-open on PATH,
HTTPS or plain HTTP on 127.0.0.1:9404, and helpers to read what it wrote."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import sqlite3
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 9404
# The web page's origin under the default `server`; its fetch sends it with every edit and status call.
TRUSTED_ORIGIN = "https://files.pelnor.com"
ORIGIN_PATHS = ("/tilvo/edit", "/tilvo/status")
BINARY = os.environ.get("TILVO_BINARY", os.path.join(ROOT, "build", "tilvo"))

FAKE_XDG_OPEN = """#!/bin/sh
# Records each call: one line per argument, then a separator line. With TILVO_FAKE_EDITOR set
# it also starts the fake editor on the document as its own child, in its own process group,
# session and control group, and returns at once, as a simple desktop opener does: whatever
# the opener belongs to, the editor belongs to as well.
for a in "$@"; do printf '%s\\n' "$a" >> "$TILVO_FAKE_OPEN_LOG"; done
printf -- '--\\n' >> "$TILVO_FAKE_OPEN_LOG"
if [ -n "$TILVO_FAKE_EDITOR" ]; then
  "$TILVO_FAKE_PYTHON" "$TILVO_FAKE_EDITOR_SCRIPT" "$1" </dev/null >/dev/null 2>&1 &
fi
exit "${TILVO_FAKE_OPEN_STATUS:-0}"
"""
EDITOR_SCRIPT = os.path.join(ROOT, "tests", "e2e", "fake_editor.py")


def wait_port_free(timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", PORT))
                return
            except OSError:
                time.sleep(0.05)
    raise RuntimeError("port %d stays busy" % PORT)


class Service:
    """One run of the binary with its own HOME."""

    def __init__(self, ssl_on=True, config=None, tls=True, home=None, extra_args=(), env=None, editor=None):
        self.home = home or tempfile.mkdtemp(prefix="tilvo-e2e-")
        self.editor_mode = editor  # None, "hold" or "save" (see fake_editor.py)
        self.editor_dir = os.path.join(self.home, "editors")
        self.config_dir = os.path.join(self.home, "PelnorTilvo")
        self.bin_dir = os.path.join(self.home, "bin")
        self.open_log = os.path.join(self.home, "xdg-open.log")
        self.ssl_on = ssl_on
        self.extra_args = list(extra_args)
        self.extra_env = dict(env or {})
        self.proc = None
        os.makedirs(self.config_dir, exist_ok=True)
        os.makedirs(self.bin_dir, exist_ok=True)
        fake = os.path.join(self.bin_dir, "xdg-open")
        with open(fake, "w") as f:
            f.write(FAKE_XDG_OPEN)
        os.chmod(fake, 0o755)
        lines = list(config or [])
        if not ssl_on:
            lines.append("ssl = false")
        if lines:
            self.write_config(lines)
        if ssl_on and tls:
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "provision-tls.sh")], check=True,
                           env=dict(os.environ, TILVO_CONFIG_DIR=self.config_dir, HOME=self.home), stdout=subprocess.DEVNULL)

    def write_config(self, lines):
        with open(os.path.join(self.config_dir, "config.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "DBUS_"))}
        env.update({
            "HOME": self.home,
            "PATH": self.bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "TILVO_FAKE_OPEN_LOG": self.open_log,
            "LANG": "en_US.UTF-8",
        })
        if self.editor_mode:
            env.update({"TILVO_FAKE_EDITOR": self.editor_mode, "TILVO_FAKE_EDITOR_DIR": self.editor_dir,
                        "TILVO_FAKE_EDITOR_SCRIPT": EDITOR_SCRIPT, "TILVO_FAKE_PYTHON": sys.executable})
        env.update(self.extra_env)
        return env

    def start(self, wait=True, check_port=True, new_session=False):
        """`new_session`: the service leads a process group (and session) of its own."""
        if check_port:
            wait_port_free()
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY] + self.extra_args, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     start_new_session=new_session)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=20.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("service did not listen")

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()

    def cleanup(self):
        self.stop()
        for editor in self.editors():
            editor.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def editors(self):
        """The fake editors started so far, oldest first."""
        try:
            names = os.listdir(self.editor_dir)
        except OSError:
            return []
        found = [self.editor_handle(os.path.join(self.editor_dir, n)) for n in names if n.isdigit()]
        return sorted(found, key=lambda e: e.started())

    def editor_handle(self, folder):
        """The handle on the editor working in `folder`."""
        return FakeEditor(folder)

    def editor(self, document, timeout=15.0):
        """The fake editor of a document, once it is ready."""
        end = time.time() + timeout
        while time.time() < end:
            for e in self.editors():
                if e.document() == document and e.ready():
                    return e
            time.sleep(0.05)
        raise RuntimeError("no fake editor for %s" % document)

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log(self, name="error.log"):
        try:
            with open(os.path.join(self.config_dir, "logs", name), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, text, name="error.log", timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log(name):
                return True
            time.sleep(0.05)
        return False

    def opened(self):
        """The calls of the fake xdg-open, each a list of arguments."""
        try:
            with open(self.open_log) as f:
                text = f.read()
        except OSError:
            return []
        calls, cur = [], []
        for line in text.splitlines():
            if line == "--":
                calls.append(cur)
                cur = []
            else:
                cur.append(line)
        return calls

    # ---- requests ----
    def connection(self, timeout=30):
        if self.ssl_on:
            ctx = ssl.create_default_context(cafile=os.path.join(self.config_dir, "cert_chain.txt"))
            return http.client.HTTPSConnection("127.0.0.1", PORT, timeout=timeout, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)

    def request(self, method, path, body=None, headers=None, origin=TRUSTED_ORIGIN):
        """Edit and status calls carry `origin` as their Origin header, as the web page's do,
        unless `headers` name an Origin or `origin` is None."""
        conn = self.connection()
        hdrs = dict(headers or {})
        if (origin is not None and path.split("?")[0] in ORIGIN_PATHS
                and not any(k.lower() == "origin" for k in hdrs)):
            hdrs["Origin"] = origin
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        result = Answer(resp.status, resp.getheaders(), data)
        conn.close()
        return result


class FakeEditor:
    """The test's handle on one fake editor (tests/e2e/fake_editor.py)."""

    def __init__(self, folder):
        self.folder = folder
        self.pid = int(os.path.basename(folder))
        self.sent = 0

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return f.read()
        except OSError:
            return None

    def document(self):
        return self._read("doc")

    def ready(self):
        return self._read("ready") is not None

    def started(self):
        text = self._read("ready")
        return json.loads(text)["time"] if text else float("inf")

    def command(self, op, timeout=15.0, **args):
        """Runs one command and returns its answer ({"time": ..., "mtime": ...})."""
        self.sent += 1
        path = os.path.join(self.folder, "cmd-%d.json" % self.sent)
        with open(path + ".tmp", "w") as f:
            json.dump(dict(args, op=op), f)
        os.replace(path + ".tmp", path)
        end = time.time() + timeout
        while time.time() < end:
            text = self._read("done-%d.json" % self.sent)
            if text:
                return json.loads(text)
            time.sleep(0.01)
        raise RuntimeError("fake editor %d did not run %s" % (self.pid, op))

    def write(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        return self.command("write", content_b64=base64.b64encode(data).decode("ascii"))

    def stray(self, name, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        return self.command("stray", name=name, content_b64=base64.b64encode(data).decode("ascii"))

    def write_to(self, path, data):
        """Writes a file anywhere; the answer's "error" says why it could not."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        return self.command("write_to", path=path, content_b64=base64.b64encode(data).decode("ascii"))

    def holds(self, path):
        """Whether the editor's process has `path` open."""
        fd_dir = "/proc/%d/fd" % self.pid
        try:
            return any(os.readlink(os.path.join(fd_dir, n)) == path for n in os.listdir(fd_dir))
        except OSError:
            return False

    def alive(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def blip(self, data, hold):
        return self.command("blip", content_b64=base64.b64encode(data).decode("ascii"), hold=hold)

    def open(self):
        return self.command("open")

    def close(self):
        return self.command("close")

    def exit(self):
        return self.command("exit")

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value), as sent
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))


CORS_HEADERS = [
    ("Allow", "GET, POST, OPTIONS"),
    ("Access-Control-Request-Headers", "content-type, accept"),
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Headers", "Origin, Content-Type, Accept, Authorization"),
    ("Content-Type", "application/json"),
    ("Access-Control-Max-Age", "2592000"),
    ("connection", "close"),
]


class FakeFileServer:
    """The project's fake file server (tests/fakes/fake_file_server.py) as a child process."""

    SCRIPT = os.path.join(ROOT, "tests", "fakes", "fake_file_server.py")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tilvo-fake-")
        port_file = os.path.join(self.dir, "ports")
        self.proc = subprocess.Popen([sys.executable, self.SCRIPT, "--port", "0", "--control-port", "0",
                                      "--port-file", port_file], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.time() + 15
        while not os.path.exists(port_file):
            if time.time() > end or self.proc.poll() is not None:
                raise RuntimeError("fake file server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            words = f.read().split()
        self.port = int(words[1])
        self.control_port = int(words[3])
        self.url = "http://127.0.0.1:%d" % self.port

    def _control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        conn.request(method, "/__fake__/" + path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return json.loads(data) if data and resp.status == 200 and data[:1] in b"{[" else data

    def route(self, method, path, **answer):
        self._control("POST", "routes", dict(answer, method=method, path=path))

    def put_file(self, path, content, api="api"):
        """Stores a file that the fake then serves, locks, unlocks and accepts uploads of."""
        if isinstance(content, str):
            content = content.encode("utf-8")
        self._control("POST", "files", {"path": path, "content_b64": base64.b64encode(content).decode("ascii"),
                                        "api": api})

    def files(self):
        return self._control("GET", "files")["files"]

    def file(self, path):
        """The state of a stored file, its content decoded into "content"."""
        f = self.files()[path]
        f["content"] = base64.b64decode(f["content_b64"])
        return f

    def events(self, path, action=None):
        return [e for e in self.files()[path]["events"] if action is None or e["action"] == action]

    def wait_event(self, path, action, count=1, timeout=30.0):
        """The first `count` events of that kind, once there are as many; None on time-out."""
        end = time.time() + timeout
        while time.time() < end:
            found = self.events(path, action)
            if len(found) >= count:
                return found[:count]
            time.sleep(0.05)
        return None

    def accept(self, on):
        """False: the main listener closes and connections are refused; True: it listens again."""
        self._control("POST", "listener", {"accept": bool(on)})

    def reset(self):
        self._control("POST", "reset")

    def requests(self):
        return self._control("GET", "requests")["requests"]

    def wait_request(self, predicate, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            for r in self.requests():
                if predicate(r):
                    return r
            time.sleep(0.05)
        return None

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Editing:
    """One user editing files of the fake file server through a running service: the token
    handed over once, edit requests as the web page sends them, and what the service keeps on
    disk (rows, edit folders, the rescue folder)."""

    ORIGIN = {"Origin": "https://pelnor.com"}

    def __init__(self, svc, fake, user="alice", token="tok-editing"):
        self.svc, self.fake, self.user, self.token = svc, fake, user, token

    def body(self, path):
        return {"type": "CFS", "fs_path": path, "cfs_url": self.fake.url, "user": self.user, "cookies": {}}

    def hand_over(self):
        a = self.svc.request("POST", "/tilvo/edit", body=self.body("/none.txt"), headers=self.ORIGIN)
        device_id = a.json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": self.token, "device_id": device_id, "redirect_url": "/"})
        status = self.svc.request("GET", "/tilvo/oauth?" + q).status
        if status != 302:
            raise RuntimeError("token hand-over answered %s" % status)

    def edit(self, path):
        """The edit request's answer (an Answer)."""
        return self.svc.request("POST", "/tilvo/edit", body=self.body(path), headers=self.ORIGIN)

    def local_copy(self, path):
        """The local copy that the last opening of this server file named."""
        name = path.rsplit("/", 1)[-1]
        found = [c[0] for c in self.svc.opened() if c and os.path.basename(c[0]) == name]
        return found[-1] if found else None

    def rows(self):
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db"), timeout=10) as db:
            return db.execute("select local_path, fs_path, mtime, checksum, status from fsfile").fetchall()

    def temp_dir(self):
        return os.path.join(self.svc.config_dir, "temp")

    def edit_folders(self):
        temp = self.temp_dir()
        return sorted(os.listdir(temp)) if os.path.isdir(temp) else []

    def rescue_dir(self):
        return os.path.join(self.svc.home, "Desktop", "Pelnor Tilvo Failed Uploads")

    def rescued(self):
        """Every rescued file: path -> bytes."""
        out = {}
        for folder, _, names in os.walk(self.rescue_dir()):
            for n in names:
                p = os.path.join(folder, n)
                with open(p, "rb") as f:
                    out[p] = f.read()
        return out

    def server_content(self, path):
        return self.fake.file(path)["content"]

    def wait(self, predicate, timeout=20.0, what="condition"):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return True
            time.sleep(0.05)
        raise AssertionError("%s not reached within %.0f s\n%s" % (what, timeout, self.svc.log()[-4000:]))
