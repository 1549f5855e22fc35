"""tilvo.exe under Wine, checked from Linux: --version, and a start that answers `version` over
HTTPS on 127.0.0.1:9404 (Wine's sockets are the host's) until `terminate` ends it, and a start in
a terminal that a Ctrl+C typed there ends with status 0. Each start runs in a folder of its own
(the tray's icon is the one embedded in the executable).

Run inside a private network namespace (scripts/test-windows does), since the port is fixed.
Usage: service_check.py <tilvo.exe> <wine prefix> [--version-only]; prints one "ok"/"FAIL" line per check and
ends with "N passed, M failed".
"""
import json
import os
import pty
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 9404
START_LIMIT = 60  # seconds: a cold Wine prefix takes a while to start its services


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def config_dir(prefix):
    user = os.environ.get("USER") or subprocess.run(["whoami"], capture_output=True, text=True).stdout.strip()
    return os.path.join(prefix, "drive_c", "users", user, "AppData", "Local", "PelnorTilvo")


def request(path, cafile, timeout=5):
    ctx = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection("127.0.0.1", PORT, context=ctx, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Origin": "https://pelnor.com"})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def port_taken():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) == 0


class Checks:
    def __init__(self, exe, prefix):
        self.exe, self.prefix = exe, prefix
        self.passed = self.failed = 0

    def check(self, name, fn):
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - every failure is reported and counted
            self.failed += 1
            print(f"FAIL {name}: {e}")
            return
        self.passed += 1
        print(f"ok   {name}")

    def version_flag(self):
        out = subprocess.run(["wine", self.exe, "--version"], env=wine_env(self.prefix), capture_output=True,
                             text=True, timeout=120)
        text = out.stdout.replace("\r", "")
        assert out.returncode == 0, f"status {out.returncode}: {out.stderr[-500:]}"
        assert text == "Pelnor Tilvo 2.4.2 (build 83)\n", repr(text)

    def provision(self):
        """A fresh configuration folder with its TLS files; returns it and the chain's path."""
        cfg = config_dir(self.prefix)
        shutil.rmtree(cfg, ignore_errors=True)
        os.makedirs(cfg)
        env = dict(os.environ, TILVO_CONFIG_DIR=cfg)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "provision-tls.sh")], env=env, check=True,
                       capture_output=True, timeout=120)
        return cfg, os.path.join(cfg, "cert_chain.txt")

    def wait_for_version(self, chain, ended):
        deadline = time.monotonic() + START_LIMIT
        answer = None
        while time.monotonic() < deadline and not ended():
            try:
                answer = request("/tilvo/version", chain)
                break
            except (OSError, http.client.HTTPException):
                time.sleep(0.25)
        assert answer is not None, f"no answer within {START_LIMIT} s"
        status, body = answer
        assert status == 200, status
        assert json.loads(body) == {"status": "success", "tilvo": {"version": {
            "major": 2, "minor": 4, "patch": 2, "build": "83"}}}, body

    def start_version_terminate(self):
        cfg, chain = self.provision()
        with tempfile.TemporaryDirectory() as cwd:
            proc = subprocess.Popen(["wine", self.exe], cwd=cwd, env=wine_env(self.prefix),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.wait_for_version(chain, lambda: proc.poll() is not None)
                try:
                    request("/tilvo/terminate", chain)
                except (OSError, http.client.HTTPException):
                    pass  # the process ends while the request is open
                assert proc.wait(timeout=30) == 0, f"status {proc.returncode}"
                log = open(os.path.join(cfg, "logs", "error.log"), encoding="utf-8", errors="replace").read()
                assert "Platform: Windows-" in log, log[-2000:]
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def ctrl_c_in_its_terminal(self):
        """Wine's console reads the terminal: a Ctrl+C typed there reaches the console handler."""
        cfg, chain = self.provision()
        with tempfile.TemporaryDirectory() as cwd:
            pid, fd = pty.fork()
            if pid == 0:
                os.chdir(cwd)
                os.execvpe("wine", ["wine", self.exe], wine_env(self.prefix))
            status = None

            def poll():
                nonlocal status
                if status is None:
                    done, st = os.waitpid(pid, os.WNOHANG)
                    if done:
                        status = os.waitstatus_to_exitcode(st)
                # The terminal's output is read and dropped, so the program never blocks on it.
                while select.select([fd], [], [], 0)[0]:
                    try:
                        if not os.read(fd, 4096):
                            break
                    except OSError:
                        break
                return status is not None

            try:
                self.wait_for_version(chain, poll)
                os.write(fd, b"\x03")
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not poll():
                    time.sleep(0.1)
                assert status == 0, f"status {status} after Ctrl+C"
                log = open(os.path.join(cfg, "logs", "error.log"), encoding="utf-8", errors="replace").read()
                assert "Stop requested from the console" in log, log[-2000:]
            finally:
                if status is None:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                os.close(fd)


def main():
    exe, prefix = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    checks = Checks(exe, prefix)
    checks.check("tilvo.exe --version", checks.version_flag)
    if "--version-only" in sys.argv[3:]:
        print("skip tilvo.exe start: no private network namespace for port 9404")
    elif port_taken():
        print(f"skip tilvo.exe start: port {PORT} is taken (run in a private network namespace)")
    else:
        checks.check("tilvo.exe start answers version over HTTPS, terminate ends it", checks.start_version_terminate)
        checks.check("tilvo.exe in a terminal ends with status 0 at a Ctrl+C", checks.ctrl_c_in_its_terminal)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
