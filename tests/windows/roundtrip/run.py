"""The edit round trip of tilvo.exe under Wine, driven from Linux exactly as the Linux end-to-end
suite drives the Linux binary: the same fake file server, the same requests over HTTPS on
127.0.0.1:9404, the same editor protocol.

The service runs in a Wine prefix of its own (below build-windows/roundtrip/) with its
configuration folder in the prefix user's profile (TLS files provisioned there, config.txt
trusting the fake file server's origin). The document is opened by the shell through a file
association of the prefix that starts editor.exe (a Windows program that holds its document
without sharing write access); tilvoctl.exe reaches the tray window from outside (forced quit)
and ends the service's process with TerminateProcess.

    xvfb-run -a python3 tests/windows/roundtrip/run.py [--exe build-windows/service/tilvo.exe]

Needs a display (xvfb-run) and port 9404 of its own (run it in a private network namespace:
tests/windows/roundtrip/run-private does both). Ends with the line "N passed, M failed"; a
scenario that Wine cannot carry is skipped with its reason printed.
"""
import argparse
import base64
import glob
import os
import pwd
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import test_roundtrip  # noqa: E402
from harness import FakeEditor, FakeFileServer, Service  # noqa: E402

OUT = os.path.join(ROOT, "build-windows", "roundtrip")
PREFIX = os.path.join(OUT, "prefix")
BIN = os.path.join(OUT, "bin")
HELPERS = ("editor", "tilvoctl", "trayhost")
PROG_ID = "TilvoRoundTrip.Document"
EXTENSION = ".txt"
RESCUE_FOLDER = "Pelnor Tilvo Failed Uploads"
NIM_ADD, NIM_MODIFY = 0, 1
TRAY_MISSING = 3  # tilvoctl.exe's status when the tray window is not there
WINE_ENV = {"WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
EXE = os.path.join(ROOT, "build-windows", "service", "tilvo.exe")
TIMES = {}  # scenario name -> seconds


def wine_env(**extra):
    env = dict(os.environ, **WINE_ENV)
    env.update(extra)
    return env


def to_windows(path):
    """A Linux path as Wine's Z: drive names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def to_linux(path):
    """A Windows path of the prefix as a Linux path."""
    drive, rest = path[:2].upper(), path[2:].replace("\\", "/")
    if drive == "Z:":
        return rest
    if drive == "C:":
        return os.path.join(PREFIX, "drive_c") + rest
    return os.path.join(PREFIX, "dosdevices", drive.lower()) + rest


def profile():
    """The prefix user's profile folder (C:\\users\\<user>)."""
    return os.path.join(PREFIX, "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name)


def build_helpers():
    os.makedirs(BIN, exist_ok=True)
    newest = max(os.path.getmtime(p) for p in glob.glob(os.path.join(HERE, "*.[ch]*")))
    for name in HELPERS:
        src, exe = os.path.join(HERE, name + ".cpp"), os.path.join(BIN, name + ".exe")
        if os.path.exists(exe) and os.path.getmtime(exe) > newest:
            continue
        flags = ["-mwindows"] if name == "editor" else []
        subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror",
                        "-municode", "-static", *flags, src, "-o", exe, "-lshell32"], check=True)


def reg_text(value):
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def set_up_prefix():
    """A fresh wineserver for this display, the prefix made once, and the file association."""
    subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=wine_env(), stderr=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(PREFIX, "system.reg")):
        subprocess.run(["wine", "wineboot", "-i"], env=wine_env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The server that made the prefix lingers a while; a persistent one cannot start
        # beside it.
        subprocess.run(["wineserver", "-w"], env=wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=wine_env(), check=True)
    command = '"%s" "%%1"' % to_windows(os.path.join(BIN, "editor.exe"))
    # Windows reads a user's own association from HKCU\Software\Classes. Wine 8's
    # HKEY_CLASSES_ROOT shows only HKLM\Software\Classes (the user's classes are not merged
    # in), so the same keys go there too for the shell to find them.
    lines = ["REGEDIT4", ""]
    for hive in ("HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"):
        lines += ["[%s\\Software\\Classes\\%s]" % (hive, EXTENSION), "@=" + reg_text(PROG_ID), "",
                  "[%s\\Software\\Classes\\%s\\shell\\open\\command]" % (hive, PROG_ID), "@=" + reg_text(command), ""]
    reg = os.path.join(OUT, "association.reg")
    with open(reg, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["wine", "regedit", "/S", to_windows(reg)], env=wine_env(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tilvoctl(*args):
    run = subprocess.run(["wine", os.path.join(BIN, "tilvoctl.exe"), *args], env=wine_env(),
                         capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip()


class WinEditor(FakeEditor):
    """editor.exe's control folder; its name is a Windows process id, so it is never signalled."""

    def document(self):
        doc = self._read("doc")
        return to_linux(doc) if doc else None

    def held(self):
        text = self._read("ready")
        return bool(text) and '"held": true' in text

    def kill(self):
        self.sent = len(glob.glob(os.path.join(self.folder, "done-*.json")))
        try:
            self.command("exit", timeout=5)
        except RuntimeError:
            pass

    def save(self, op, data, **args):
        answer = self.command(op, content_b64=base64.b64encode(data).decode("ascii"), **args)
        if not answer.get("ok"):
            raise AssertionError("editor.exe could not %s: error %s" % (op, answer.get("error")))
        return answer


class WinService(Service):
    """tilvo.exe in the test prefix, with the Linux harness's requests and log readers."""

    def __init__(self, exe, fake_url):
        self.exe = exe
        self.home = profile()
        self.config_dir = os.path.join(self.home, "AppData", "Local", "PelnorTilvo")
        self.editor_dir = tempfile.mkdtemp(prefix="editors-", dir=OUT)
        self.ssl_on = True
        self.proc = None
        shutil.rmtree(self.config_dir, ignore_errors=True)
        shutil.rmtree(self.rescue_folder(), ignore_errors=True)
        os.makedirs(self.config_dir)
        # The TLS files as the installer provisions them (HOME of its own: no NSS database touched).
        nss_home = tempfile.mkdtemp(prefix="tls-home-", dir=OUT)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "provision-tls.sh")], check=True,
                       env=dict(os.environ, TILVO_CONFIG_DIR=self.config_dir, HOME=nss_home),
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(nss_home, ignore_errors=True)
        self.write_config(["trusted_origins = " + fake_url])

    def rescue_folder(self):
        return os.path.join(self.home, "Desktop", RESCUE_FOLDER)

    def env(self):
        return wine_env(TILVO_FAKE_EDITOR_DIR=to_windows(self.editor_dir))

    def start(self, wait=True, check_port=True):
        if check_port:
            harness.wait_port_free()
        self.stderr_path = os.path.join(self.editor_dir, "stderr-%d.txt" % time.time_ns())
        self.stderr_file = open(self.stderr_path, "wb")
        # In a folder of no meaning to it: the tray's icon is the executable's own.
        self.proc = subprocess.Popen(["wine", self.exe], cwd=self.editor_dir, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        if wait:
            self.wait_listening(timeout=60)
        return self

    def stop(self):
        """A hard stop from another Windows program: TerminateProcess on the tray window's owner."""
        if self.proc and self.proc.poll() is None:
            status, out = tilvoctl("kill")
            self.killed = (status, out)
            if status != 0:
                self.proc.kill()
            self.proc.wait(timeout=30)
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()

    def cleanup(self):
        self.stop()
        for editor in self.editors():
            editor.kill()
        shutil.rmtree(self.editor_dir, ignore_errors=True)

    def editor_handle(self, folder):
        return WinEditor(folder)

    def editor_named(self, name, timeout=30.0):
        """The editor that the shell started on a document of that name, once it is ready."""
        end = time.time() + timeout
        while time.time() < end:
            for e in self.editors():
                doc = e.document()
                if doc and os.path.basename(doc) == name and e.ready():
                    return e
            time.sleep(0.05)
        raise AssertionError("the shell started no editor on %s\n%s" % (name, self.log()[-3000:]))


class WindowsRoundTrip(test_roundtrip.RoundTrip):
    """The Linux suite's steps and checks, against tilvo.exe."""

    def setUp(self):
        if not os.path.exists(EXE):
            self.skipTest("tilvo.exe not built (scripts/build-windows makes it)")
        self.fake = FakeFileServer()
        self.addCleanup(self.fake.close)
        self.svc = WinService(EXE, self.fake.url)
        self.addCleanup(self.svc.cleanup)
        self.svc.start()
        self.seen = []

    def open_document(self, path, content):
        self.hand_over()
        self.fake.put_file(path, content)
        a = self.svc.request("POST", "/tilvo/edit", body=self.body(path), headers=test_roundtrip.HEADERS)
        self.assertEqual(a.status, 200, a.body)
        token = a.json()["token"]
        editor = self.svc.editor_named(os.path.basename(path))
        self.assertTrue(editor.held(), "editor.exe could not hold the document open")
        local = editor.document()
        self.assertTrue(local.startswith(self.svc.config_dir + os.sep), local)
        return token, local, editor

    def rescued(self, name):
        return glob.glob(os.path.join(self.svc.rescue_folder(), "alice@*", "docs", name))

    def upload_shas(self, path):
        return [e["sha224"] for e in self.fake.events(path, "upload")]


class Start(WindowsRoundTrip):
    def test_listens_over_tls_with_the_tray_window(self):
        # The provisioned chain verifies the listener; the page's status call is answered.
        a = self.svc.request("POST", "/tilvo/status", body={"tokens": []}, headers=test_roundtrip.HEADERS)
        self.assertEqual(a.status, 200, a.body)
        self.assertEqual(a.json()["file_status"], [])
        # The tray starts right after the listener.
        end = time.time() + 20
        status, pid = tilvoctl("find")
        while status == TRAY_MISSING and time.time() < end:
            time.sleep(0.2)
            status, pid = tilvoctl("find")
        self.assertEqual(status, 0, "no tray window of class and title 'Pelnor Tilvo'")
        self.assertTrue(pid.isdigit() and int(pid) > 0, pid)
        self.assertTrue(self.svc.wait_log("Platform: Windows", timeout=10), self.svc.log()[-2000:])
        self.assertTrue(os.path.exists(os.path.join(self.svc.config_dir, "pelnor_edit.db")))


class OpenWatch(WindowsRoundTrip):
    def test_round_trip_shell_open_lock_saves_unlock_clean_up(self):
        started = time.time()
        path = "/docs/report.txt"
        token, local, editor = self.open_document(path, b"first version\r\n")
        folder = os.path.dirname(local)

        # Held without shared write access: the folder-entry test sees it, the server copy is locked.
        self.wait_status(token, "locked")
        [lock] = self.fake.events(path, "lock")
        self.assertEqual(lock["request"], {"action": "lock", "lock_timeout": 660, "lock_token": ""})
        handed = lock["lock_token"]

        self.next_second()
        in_place = b"saved in place through the held handle\r\n" * 50
        editor.save("write", in_place)
        self.wait_upload(path, in_place)
        self.wait_status(token, "locked+uploaded")

        self.next_second()
        renamed = b"saved by ReplaceFileW from a temporary file\r\n" * 70
        editor.save("replace", renamed)
        self.wait_upload(path, renamed)
        self.assertEqual(self.fake.file(path)["content"], renamed)

        editor.save("hidden", b"kept by the editor for itself", name="report notes.txt")
        editor.save("stray", b"saved under another name", name="report copy.txt")
        closed = editor.close()["time"]
        self.wait_status(token, "pending_delete")
        unlocks = self.fake.events(path, "unlock")
        self.assertEqual(unlocks[-1]["request"], {"action": "unlock", "lock_timeout": 660, "lock_token": handed})
        self.assertEqual(unlocks[-1]["status"], 200)

        gone = self.wait_gone(token, folder)
        TIMES["open, watch"] = gone - started
        self.assertGreater(gone - closed, 10)
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.statuses()[0], "downloaded")
        self.assertEqual(self.statuses()[-1], "pending_delete")
        self.assertEqual(self.fake.events(path)[-1]["action"], "unlock")
        # Every upload carried a whole save: the two saves and nothing in between.
        self.assertEqual(set(self.upload_shas(path)), {test_roundtrip.sha(in_place), test_roundtrip.sha(renamed)})
        [copy] = self.rescued("report copy.txt")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"saved under another name")
        # The hidden file is the editor's own; it is not rescued (nor is the rename's temporary).
        everything = [os.path.basename(p) for p in glob.glob(os.path.join(self.svc.rescue_folder(), "**"), recursive=True)]
        self.assertNotIn("report notes.txt", everything)
        self.assertFalse([n for n in everything if n.lower().endswith(".tmp")], everything)


class Tell(WindowsRoundTrip):
    """The notices as balloons: trayhost.exe stands in for the notification area and records
    every Shell_NotifyIconW call that reaches it."""

    def setUp(self):
        self.record = os.path.join(OUT, "tray-record.txt")
        if os.path.exists(self.record):
            os.remove(self.record)
        host = subprocess.Popen(["wine", os.path.join(BIN, "trayhost.exe"), to_windows(self.record)], env=wine_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(host.wait)
        self.addCleanup(host.kill)
        end = time.time() + 30
        while not self.calls() and time.time() < end:
            time.sleep(0.05)
        self.assertEqual(self.calls(), [["ready"]], "trayhost.exe did not start")
        super().setUp()

    def calls(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [line.rstrip("\n").split("\t") for line in f]
        except OSError:
            return []

    def balloons(self):
        """(title, message) of each NIM_MODIFY call. A balloon sets NIF_INFO alone, so its data
        carries the balloon's text and title and no tip (the tooltip stays as it is)."""
        return [(call[2], call[1]) if len(call) == 3 else tuple(call[1:])
                for call in self.calls() if call[0] == str(NIM_MODIFY)]

    def test_notices_reach_shell_notify_icon_in_order(self):
        path = "/docs/told.txt"
        token, local, editor = self.open_document(path, b"told")
        self.wait_status(token, "locked")
        self.next_second()
        editor.save("write", b"told again")
        self.wait_upload(path, b"told again")
        expected = ["Downloading from Pelnor", "Saving to Pelnor", "Saved to Pelnor"]
        end = time.time() + test_roundtrip.STEP
        while len(self.balloons()) < len(expected) and time.time() < end:
            time.sleep(0.1)
        self.assertEqual([title for title, _ in self.balloons()], expected, self.calls())
        self.assertEqual(self.balloons()[1:], [("Saving to Pelnor", "told.txt is being saved to Pelnor."),
                                               ("Saved to Pelnor", "told.txt has been saved successfully to Pelnor.")])
        adds = [call for call in self.calls() if call[0] == str(NIM_ADD)]
        self.assertEqual(len(adds), 1, self.calls())
        self.assertIn("Pelnor Tilvo 2.4.2", adds[0])


class Quit(WindowsRoundTrip):
    def test_forced_quit_runs_the_quit_check_and_ends_with_status_0(self):
        path = "/docs/notes.txt"
        token, local, editor = self.open_document(path, b"old notes")
        self.wait_status(token, "locked")
        self.next_second()
        new = b"new notes"
        editor.save("write", new)
        self.wait_upload(path, new)
        editor.close()
        self.wait_status(token, "pending_delete")
        editor.save("stray", b"a file saved beside the document", name="notes draft.txt")
        status, out = tilvoctl("quit")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.svc.wait_exit(timeout=30), 0)
        self.assertTrue(self.svc.wait_log("received forced quit signal", timeout=5))
        self.assertEqual(self.rows(), [], self.svc.log()[-5000:])
        self.assertFalse(os.path.exists(os.path.dirname(local)))
        [draft] = self.rescued("notes draft.txt")
        with open(draft, "rb") as f:
            self.assertEqual(f.read(), b"a file saved beside the document")
        self.assertEqual(tilvoctl("find")[0], TRAY_MISSING)


class Repair(WindowsRoundTrip):
    def test_a_zero_time_is_repaired_and_the_edit_still_ends(self):
        path = "/docs/copied.txt"
        token, local, editor = self.open_document(path, b"copied")
        self.wait_status(token, "locked")
        editor.close()
        self.wait_status(token, "pending_delete")
        # As some copy tools leave a file: every time at the epoch. The service writes the
        # current time back (the creation time through the exclusive open) and goes on.
        editor.save("zero_times", b"")
        self.assertTrue(self.svc.wait_log("Fixing mtime for", timeout=test_roundtrip.STEP), self.svc.log()[-3000:])
        self.assertTrue(self.svc.wait_log("Fixing ctime for", timeout=5))
        self.assertGreater(os.stat(local).st_mtime, time.time() - 120)
        self.wait_gone(token, os.path.dirname(local))
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.fake.file(path)["content"], b"copied")


class Survive(WindowsRoundTrip):
    def test_terminate_process_during_an_upload_then_restart_resumes_the_edit(self):
        path = "/docs/big.txt"
        token, local, editor = self.open_document(path, b"\0" * 1024)
        self.wait_status(token, "locked")
        [(_, stored_mtime, _, _)] = self.rows()
        # The first upload arrives whole but is never answered; the second one is stored.
        self.fake.route("POST", test_roundtrip.UPLOAD + path, responses=[{"delay": 120}, {"pass": True}])
        self.next_second()
        new = os.urandom(256 * 1024)
        editor.save("write", new)
        self.assertIsNotNone(self.fake.wait_request(
            lambda r: r["method"] == "POST" and r["path"] == test_roundtrip.UPLOAD + path, timeout=test_roundtrip.STEP))
        self.svc.stop()  # TerminateProcess while the upload waits for its answer
        self.assertEqual(self.svc.killed[0], 0, self.svc.killed)
        self.assertIn("ended", self.svc.killed[1])
        self.assertIsNotNone(self.svc.proc.poll())
        [(_, mtime_after_kill, status, _)] = self.rows()
        self.assertEqual((mtime_after_kill, status), (stored_mtime, "locked"))
        self.svc.start()
        event = self.wait_upload(path, new)
        self.assertEqual(event["size"], len(new))
        self.wait_status(token, "locked+uploaded")
        editor.close()
        self.wait_status(token, "pending_delete")
        self.assertEqual(self.fake.file(path)["content"], new)


class Names(WindowsRoundTrip):
    def test_a_document_named_outside_ascii_keeps_its_name_from_download_to_rescue(self):
        name = "\u00dcberpr\u00fcfung \u2014 \u5831\u544a \u2713.txt"
        path = "/docs/" + name
        token, local, editor = self.open_document(path, b"first version\r\n")
        folder = os.path.dirname(local)
        # The host's file has the UTF-8 name, and the row keeps the same bytes.
        self.assertIn(name, os.listdir(folder))
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db")) as db:
            [(stored,)] = db.execute("select cast(local_path as blob) from fsfile").fetchall()
        self.assertTrue(bytes(stored).endswith(("\\" + name).encode("utf-8")), stored)
        self.wait_status(token, "locked")

        self.next_second()
        saved = "gespeichert \u2713\r\n".encode("utf-8") * 40
        editor.save("write", saved)
        self.wait_upload(path, saved)
        editor.save("stray", b"saved beside it", name="Kopie \u2014 " + name)
        editor.close()
        self.wait_status(token, "pending_delete")
        self.wait_gone(token, folder)
        self.assertEqual(self.fake.file(path)["content"], saved)
        [copy] = self.rescued("Kopie \u2014 " + name)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"saved beside it")
        self.assertIn(name, self.svc.log())


class TimedResult(unittest.TextTestResult):
    """Each scenario's wall time, start-up and clean-up included."""

    durations = {}

    def startTest(self, test):
        self._began = time.time()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.durations[type(test).__name__] = time.time() - self._began


def main():
    global EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=EXE)
    parser.add_argument("only", nargs="*", help="scenario names to run (all when none)")
    args = parser.parse_args()
    EXE = os.path.abspath(args.exe)
    os.makedirs(OUT, exist_ok=True)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", harness.PORT))
        except OSError:
            print("round trip: skipped: port %d is taken (the user's own service?); run it in a private "
                  "network namespace (tests/windows/roundtrip/run-private)" % harness.PORT)
            print("0 passed, 0 failed")
            return 0
    if not os.environ.get("DISPLAY"):
        print("round trip: no display (run it under xvfb-run)")
        print("0 passed, 1 failed")
        return 1
    build_helpers()
    set_up_prefix()
    suite = unittest.TestSuite()
    for case in (Start, OpenWatch, Names, Tell, Quit, Repair, Survive):
        if args.only and case.__name__ not in args.only:
            continue
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    print("round trip: tilvo.exe %s under %s" % (EXE, subprocess.run(["wine", "--version"], capture_output=True,
                                                                    text=True).stdout.strip()))
    began = time.time()
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout, resultclass=TimedResult).run(suite)
    subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
    for name, seconds in TimedResult.durations.items():
        print("round trip: %s %.1f s" % (name, seconds))
    for name, seconds in TIMES.items():
        print("round trip: %s, from the edit request to the clean-up: %.1f s" % (name, seconds))
    for test, reason in result.skipped:
        print("round trip: skipped %s: %s" % (test.id().split(".")[-2], reason))
    failed = len({test.id() for test, _ in result.failures + result.errors})
    print("round trip: %.0f s in all" % (time.time() - began))
    print("%d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
