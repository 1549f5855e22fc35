#!/usr/bin/python3
"""The real applications against the built service and the fake file server.

    run_editors.py --binary build/tilvo [--only APP[,APP]]

Each document is opened by the service's own opener (xdg-open) through a private
XDG_DATA_HOME / XDG_CONFIG_HOME whose mimeapps.list maps text and office documents to
tests/e2e/editors/open-with, which starts the application the document's name asks for:
LibreOffice headless, driven over UNO; vim and nano in a private tmux server, driven with
send-keys; Mousepad and gedit under a private Xvfb, driven with xdotool. Every scenario checks
the byte-exact last save on the server, the lock held while the application has the document,
no stray file uploaded or rescued while it runs, what a Save As made rescued, and the clean-up
after the close. A matrix of application x scenario (pass/fail, lock, upload and unlock delays)
ends the run; the exit status is 0 when every scenario passed.

Run it with the system's python3 (the UNO bridge is a Debian package) in a private network
namespace, as the other end-to-end tests.
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

TOKEN = "tok-editors"
HEADERS = {"Origin": "https://pelnor.com"}
BIG = 15 * 1024 * 1024
STEP = 30.0
# A save the editor shows no sign of this long after its keys: the keys were lost.
KEYS_LOST_AFTER = 10.0
# An application's first window, while the suite starts its other applications on two cores.
WINDOW_WAIT = 2 * STEP


def sha(data):
    return hashlib.sha224(data).hexdigest()


def wait_for(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stamp(path):
    try:
        st = os.stat(path)
        return (st.st_mtime_ns, st.st_size, st.st_ino)
    except OSError:
        return None


def processes_naming(programs, needle):
    """Ids of the processes of these programs whose command line holds `needle`."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if comm in programs and needle in cmdline:
            out.append(int(pid))
    return out


class Suite:
    def __init__(self, binary):
        os.environ["TILVO_BINARY"] = os.path.abspath(binary)  # read by the harness at import
        from harness import FakeFileServer, Service

        self.home = tempfile.mkdtemp(prefix="tilvo-editors-")
        self.logs = os.path.join(self.home, "app-logs")
        self.profiles = os.path.join(self.home, "office-profiles")
        data, config = os.path.join(self.home, "xdg-data"), os.path.join(self.home, "xdg-config")
        for d in (self.logs, self.profiles, os.path.join(data, "applications"), config,
                  os.path.join(self.home, "xdg-dirs")):
            os.makedirs(d, exist_ok=True)
        entry = os.path.join(data, "applications", "tilvo-suite-editor.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Suite editor\nExec=%s %%f\n"
                    "MimeType=text/plain;application/vnd.oasis.opendocument.text;\n" % os.path.join(HERE, "open-with"))
        mimeapps = ("[Default Applications]\ntext/plain=tilvo-suite-editor.desktop\n"
                    "application/vnd.oasis.opendocument.text=tilvo-suite-editor.desktop\n")
        for folder in (config, os.path.join(data, "applications")):
            with open(os.path.join(folder, "mimeapps.list"), "w") as f:
                f.write(mimeapps)
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.display = ":" + self.xvfb.stdout.readline().decode().strip()
        self.tmux = "tilvo-suite-%d" % os.getpid()
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",  # the real xdg-open, not the fake one
            "XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config,
            "XDG_DATA_DIRS": os.path.join(self.home, "xdg-dirs"),  # nothing the machine installed
            "DISPLAY": self.display, "TILVO_SUITE_TMUX": self.tmux, "TILVO_SUITE_LOGS": self.logs,
            "TILVO_SUITE_PROFILES": self.profiles,
        }
        self.fake = FakeFileServer()
        self.svc = Service(ssl_on=False, tls=False, home=self.home, env=env).start()
        self.env = dict(os.environ, **env, HOME=self.home)
        self.rescue = os.path.join(self.home, "Desktop", "Pelnor Tilvo Failed Uploads", "alice@127", "suite")
        self.tokens = {}
        self.statuses = {}  # token -> [(time, status or None)]
        self.stop = threading.Event()
        self.gui = threading.Lock()  # one application at a time has the X focus
        self.office = threading.Semaphore(2)
        self.hand_over()
        self.poller = threading.Thread(target=self.poll, daemon=True)
        self.poller.start()

    def close(self):
        self.stop.set()
        subprocess.run(["tmux", "-L", self.tmux, "kill-server"], stderr=subprocess.DEVNULL)
        for pid in processes_naming(("soffice.bin", "mousepad", "gedit"), self.home):
            os.kill(pid, signal.SIGKILL)
        self.svc.stop()
        self.fake.close()
        self.xvfb.kill()
        self.xvfb.wait()
        if os.environ.get("TILVO_SUITE_KEEP"):
            print("kept", self.home)
        else:
            shutil.rmtree(self.home, ignore_errors=True)

    def body(self, path):
        return {"type": "CFS", "fs_path": path, "cfs_url": self.fake.url, "user": "alice", "cookies": {}}

    def hand_over(self):
        a = self.svc.request("POST", "/tilvo/edit", body=self.body("/none.txt"), headers=HEADERS)
        device_id = a.json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": TOKEN, "device_id": device_id, "redirect_url": "/"})
        assert self.svc.request("GET", "/tilvo/oauth?" + q).status == 302

    def poll(self):
        """The web page: asks for the state of every edit twice a second."""
        while not self.stop.is_set():
            tokens = list(self.tokens.values())
            if tokens:
                try:
                    a = self.svc.request("POST", "/tilvo/status", body={"tokens": tokens}, headers=HEADERS)
                    seen = {e["token"]: e["status"] for e in a.json()["file_status"]}
                    now = time.time()
                    for t in tokens:
                        self.statuses.setdefault(t, []).append((now, seen.get(t)))
                except Exception:
                    pass
            time.sleep(0.5)

    def edit(self, path, content):
        self.fake.put_file(path, content)
        a = self.svc.request("POST", "/tilvo/edit", body=self.body(path), headers=HEADERS)
        assert a.status == 200, a.body
        token = a.json()["token"]
        self.tokens[path] = token
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db")) as db:
            local = db.execute("select local_path from fsfile where fs_path = ?", (path,)).fetchone()[0]
        return token, local

    def events(self, path, action):
        try:
            return self.fake.events(path, action)
        except KeyError:
            return []

    def rescued(self):
        out = []
        for folder, _, names in os.walk(self.rescue):
            out += [os.path.join(folder, n) for n in names]
        return sorted(out)


# ---- Applications ----------------------------------------------------------------------------------

class App:
    ext = ".txt"
    programs = ()

    def __init__(self, suite, local):
        self.suite, self.local = suite, local
        self.name = os.path.basename(local)
        self.session = "".join(c if c.isalnum() or c in "_-" else "_" for c in os.path.splitext(self.name)[0])

    def saved(self, before, timeout=STEP):
        """Waits for the document to change on disk; returns its bytes."""
        wait_for(lambda: stamp(self.local) not in (None, before), timeout, "the save of " + self.name)
        self.seen_at = time.time()
        time.sleep(0.2)  # the end of the write
        return read(self.local)

    def kill(self):
        for pid in processes_naming(self.programs, self.name):
            os.kill(pid, signal.SIGKILL)


class Terminal(App):
    """vim and nano in the suite's tmux server."""

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.suite.tmux, "send-keys", "-t", self.session] + list(keys), check=True)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.suite.tmux, "capture-pane", "-p", "-t", self.session],
                              capture_output=True, text=True).stdout

    def kill(self):
        pid = subprocess.run(["tmux", "-L", self.suite.tmux, "list-panes", "-t", self.session, "-F", "#{pane_pid}"],
                             capture_output=True, text=True).stdout.split()
        for p in pid:
            os.kill(int(p), signal.SIGKILL)


class Vim(Terminal):
    programs = ("vim", "vim.basic")
    unsaved_file = "swap"

    def started(self):
        wait_for(lambda: os.path.exists(self.swap()), STEP, "vim's swap file")

    def swap(self, name=None):
        return os.path.join(os.path.dirname(self.local), "." + (name or self.name) + ".swp")

    def type(self, text):
        self.keys("Escape", "G", "o", text, "Escape")

    def save(self, text):
        before = stamp(self.local)
        self.type(text)
        self.keys(":w", "Enter")
        return self.saved(before)

    def save_twice_quickly(self, a, b):
        before = stamp(self.local)
        self.type(a)
        self.keys(":w", "Enter")
        self.type(b)
        self.keys(":w", "Enter")
        wait_for(lambda: b.encode() in read(self.local), STEP, "the second save")
        self.seen_at = time.time()
        time.sleep(0.2)
        return read(self.local)

    def save_and_quit(self, text):
        before = stamp(self.local)
        self.type(text)
        self.keys(":wq", "Enter")
        return self.saved(before)

    def quit(self):
        self.keys("Escape", ":q", "Enter")

    def leave_unsaved(self, text):
        self.type(text)
        self.keys(":preserve", "Enter")  # the swap file has the text now
        wait_for(lambda: text.encode() in read(self.swap()), STEP, "the text in the swap file")

    def save_as(self, new_name, text):
        target = os.path.join(os.path.dirname(self.local), new_name)
        self.type(text)
        self.keys(":saveas " + target, "Enter")
        wait_for(lambda: os.path.exists(target), STEP, "the file saved as")
        self.local = target
        self.name = new_name
        time.sleep(0.2)
        return read(target)


class Nano(Terminal):
    programs = ("nano",)
    unsaved_file = "lock file"

    def started(self):
        wait_for(lambda: os.path.exists(self.lock()), STEP, "nano's lock file")

    def lock(self):
        return os.path.join(os.path.dirname(self.local), "." + self.name + ".swp")

    swap = lock

    def type(self, text):
        self.keys("C-End", "Enter", "-l", text)

    def save(self, text):
        before = stamp(self.local)
        self.type(text)
        self.keys("C-o")
        wait_for(lambda: "File Name to Write" in self.screen(), STEP, "nano's prompt")
        self.keys("Enter")
        return self.saved(before)

    def save_twice_quickly(self, a, b):
        self.save(a)
        return self.save(b)

    def save_and_quit(self, text):
        before = stamp(self.local)
        self.type(text)
        self.keys("C-x")
        wait_for(lambda: "Save modified buffer" in self.screen(), STEP, "nano's question")
        self.keys("y")
        wait_for(lambda: "File Name to Write" in self.screen(), STEP, "nano's prompt")
        self.keys("Enter")
        return self.saved(before)

    def quit(self):
        self.keys("C-x")

    def leave_unsaved(self, text):
        self.type(text)
        wait_for(lambda: text in self.screen(), STEP, "the typed text")

    def save_as(self, new_name, text):
        target = os.path.join(os.path.dirname(self.local), new_name)
        self.type(text)
        self.keys("C-o")
        wait_for(lambda: "File Name to Write" in self.screen(), STEP, "nano's prompt")
        self.keys("C-k")  # the whole name is cut
        self.keys("-l", target)
        self.keys("Enter")
        wait_for(lambda: "DIFFERENT NAME" in self.screen(), STEP, "nano's question")
        self.keys("y")
        wait_for(lambda: os.path.exists(target), STEP, "the file saved as")
        self.local, self.name = target, new_name
        time.sleep(0.3)
        return read(target)


class Office(App):
    ext = ".odt"
    programs = ("soffice.bin",)

    def started(self):
        import uno

        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        url = "uno:pipe,name=tilvo-suite-%s;urp;StarOffice.ComponentContext" % self.session

        def connect():
            try:
                return resolver.resolve(url)
            except Exception:
                return None

        ctx = wait_for(connect, 60, "the office suite's UNO pipe")
        self.desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)

        def document():
            comps = self.desktop.getComponents().createEnumeration()
            while comps.hasMoreElements():
                c = comps.nextElement()
                if c.getURL().endswith("/" + urllib.parse.quote(self.name)):
                    return c
            return None

        self.doc = wait_for(document, 60, "the document in the office suite")

    def type(self, text):
        t = self.doc.getText()
        t.insertString(t.getEnd(), " " + text, False)

    def save(self, text):
        before = stamp(self.local)
        self.type(text)
        self.doc.store()
        return self.saved(before)

    def save_twice_quickly(self, a, b):
        before = stamp(self.local)
        self.type(a)
        self.doc.store()
        self.type(b)
        self.doc.store()
        return self.saved(before)

    def save_and_quit(self, text):
        data = self.save(text)
        self.quit()
        return data

    def quit(self):
        self.doc.close(True)
        try:
            self.desktop.terminate()
        except Exception:
            pass  # the bridge goes with the process

    def save_as(self, new_name, text):
        import uno

        target = os.path.join(os.path.dirname(self.local), new_name)
        self.type(text)
        self.doc.storeAsURL(uno.systemPathToFileUrl(target), ())
        self.local, self.name = target, new_name
        time.sleep(0.3)
        return read(target)

    def kill(self):
        for pid in processes_naming(self.programs, self.session):
            os.kill(pid, signal.SIGKILL)


class Gui(App):
    """Mousepad and gedit under the suite's Xvfb."""

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.suite.env, capture_output=True, text=True).stdout

    def window(self):
        return wait_for(lambda: self.xdotool("search", "--name", os.path.splitext(self.name)[0]).split(), WINDOW_WAIT,
                        self.name + "'s window")[0]

    def started(self):
        self.window()
        wait_for(lambda: processes_naming(self.programs, self.name), STEP, "the application's process")

    def keys(self, *keys):
        with self.suite.gui:
            self.xdotool("windowfocus", "--sync", self.window())
            for k in keys:
                if k.startswith("type:"):
                    self.xdotool("type", "--delay", "2", k[5:])
                else:
                    self.xdotool("key", "--clearmodifiers", k)

    def save(self, text):
        before = stamp(self.local)
        keys = ("ctrl+End", "Return", "type:" + text, "ctrl+s")
        self.keys(*keys)
        try:
            return self.saved(before, KEYS_LOST_AFTER)
        except AssertionError:
            # On a busy machine the keys can reach a window that is mapped but not yet taking
            # input, and are lost: the user types again. What reaches the disk is what the
            # checks compare with the server, so a line typed twice does no harm.
            print("%s: no save %.0f s after the keys, typed again" % (self.name, KEYS_LOST_AFTER), flush=True)
            self.keys(*keys)
            return self.saved(before)

    def save_twice_quickly(self, a, b):
        before = stamp(self.local)
        self.keys("ctrl+End", "Return", "type:" + a, "ctrl+s", "Return", "type:" + b, "ctrl+s")
        wait_for(lambda: b.encode() in read(self.local), STEP, "the second save")
        self.seen_at = time.time()
        time.sleep(0.2)
        return read(self.local)

    def save_and_quit(self, text):
        data = self.save(text)
        self.quit()
        return data

    def quit(self):
        self.keys("ctrl+q")


class Mousepad(Gui):
    programs = ("mousepad",)


class Gedit(Gui):
    programs = ("gedit",)


APPS = {"office": Office, "vim": Vim, "nano": Nano, "mousepad": Mousepad, "gedit": Gedit}
SCENARIOS = ["open-save-save-close", "save-and-quit", "two-saves-in-1s", "kill-saved", "kill-unsaved", "save-as",
             "15MB-x10"]
NOT_FOR = {  # what an application cannot be driven to do here
    "office": {"kill-unsaved": "keeps no recovery file here", "15MB-x10": "not a text document"},
    "mousepad": {"kill-unsaved": "keeps no recovery file", "save-as": "a file dialog", "15MB-x10": "slow typing UI"},
    "gedit": {"kill-unsaved": "keeps no recovery file", "save-as": "a file dialog", "15MB-x10": "slow typing UI"},
}


def seed(app, scenario):
    if app == "office":
        return None  # made by the office suite itself
    if scenario == "15MB-x10":
        line = b"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n"
        return line * (BIG // len(line))
    return b"first line\n"


def office_seed(suite):
    src = os.path.join(suite.home, "seed.txt")
    with open(src, "w") as f:
        f.write("first line\n")
    subprocess.run(["soffice", "--headless", "--norestore",
                    "-env:UserInstallation=file://" + os.path.join(suite.profiles, "seed"), "--convert-to", "odt",
                    "--outdir", suite.home, src], env=suite.env, check=True, capture_output=True, timeout=120)
    return read(os.path.join(suite.home, "seed.odt"))


def run_scenario(suite, app, scenario, office_bytes):
    cls = APPS[app]
    path = "/suite/%s-%s%s" % (app, scenario, cls.ext)
    content = office_bytes if app == "office" else seed(app, scenario)
    result = {"lock": None, "upload": [], "unlock": None}
    sem = suite.office if app == "office" else threading.Semaphore(1)
    with sem:
        opened_at = time.time()
        token, local = suite.edit(path, content)
        ed = cls(suite, local)
        folder = os.path.dirname(local)
        ed.started()
        lock = wait_for(lambda: suite.events(path, "lock"), STEP, "the lock")[0]
        if os.environ.get("TILVO_SUITE_DEBUG"):
            holders = []
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        for fd in os.listdir("/proc/%s/fd" % pid):
                            if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == local:
                                holders.append((pid, open("/proc/%s/cmdline" % pid).read()[:80]))
                    except OSError:
                        pass
            print("DEBUG", app, scenario, "holders", holders, "ls", os.listdir(folder), flush=True)
        result["lock"] = lock["time"] - opened_at
        saves = []  # (time the save was seen on disk, bytes, server path)

        def uploaded_event(data, p):
            for e in suite.events(p, "upload"):
                if e.get("sha224") == sha(data):
                    return e
            return None

        def save(text):
            # A user's saves a moment apart, each after the last one reached the server: each is
            # its own upload (saves closer than the monitor's pass, or than an upload takes, are
            # uploaded as their last one: the two-saves scenario's case).
            if saves:
                wait_for(lambda: uploaded_event(saves[-1][1], saves[-1][2]), STEP, "the upload of a save")
                time.sleep(max(0.0, saves[-1][0] + 1.5 - time.time()))
            data = ed.save(text)
            saves.append((ed.seen_at, data, path))

        if scenario == "open-save-save-close":
            save("second line")
            save("third line")
        elif scenario == "save-and-quit":
            data = ed.save_and_quit("last line")
            saves.append((ed.seen_at, data, path))
        elif scenario == "two-saves-in-1s":
            data = ed.save_twice_quickly("one", "two")
            saves.append((ed.seen_at, data, path))
        elif scenario == "kill-saved":
            save("saved before the kill")
        elif scenario == "kill-unsaved":
            save("saved line")
            ed.leave_unsaved("typed, never saved")
        elif scenario == "save-as":
            save("before save as")
            assert not suite.events(path, "unlock"), "unlocked while the application has the document"
            saved_as = ed.save_as("%s-save-as-v2%s" % (app, cls.ext), "in the copy")
            as_saves = [saved_as]
            data = ed.save("more in the copy")
            as_saves.append(data)
        elif scenario == "15MB-x10":
            for i in range(10):
                save("save %d" % i)
        # Uploads of every save of the document, byte-exact.
        for when, data, p in saves:
            e = wait_for(lambda: uploaded_event(data, p), STEP, "the upload of a save")
            result["upload"].append(max(0.0, e["time"] - when))
        if scenario != "save-as":  # the application went on with the copy
            assert not suite.events(path, "unlock"), "unlocked while the application has the document"
        mine_now = [r for r in suite.rescued() if ("%s-%s" % (app, scenario)) in r]
        assert mine_now == [] or scenario == "save-as", "rescued while the editor runs: %r" % mine_now
        # The end of the session.
        if scenario in ("kill-saved", "kill-unsaved"):
            ed.kill()
        elif scenario != "save-and-quit":
            ed.quit()
        closed_at = time.time()
        unlock = wait_for(lambda: suite.events(path, "unlock"), STEP, "the unlock")[0]
        result["unlock"] = unlock["time"] - closed_at
        wait_for(lambda: not os.path.exists(folder), STEP + 20, "the clean-up of the edit folder")
        final = suite.fake.file(path)["content"]
        assert final == saves[-1][1], "the server holds another version than the last save"
        mine = [r for r in suite.rescued() if ("%s-%s" % (app, scenario)) in r]
        if scenario == "kill-unsaved":
            names = [os.path.basename(r) for r in mine]
            assert ("." + os.path.basename(local) + ".swp") in names, "the %s was not rescued: %r" % (ed.unsaved_file, names)
            if app == "vim":
                swap = [r for r in mine if r.endswith(".swp")][0]
                assert b"typed, never saved" in read(swap), "the rescued swap file lacks the text"
        elif scenario == "save-as":
            contents = [read(r) for r in mine if os.path.basename(r).startswith("%s-save-as-v2" % app)]
            assert as_saves[-1] in contents, "the last save of the copy was not rescued"
        elif scenario == "kill-saved" and app in ("vim", "nano"):
            names = [os.path.basename(r) for r in mine]
            assert names == ["." + os.path.basename(local) + ".swp"], "rescued: %r" % names  # left by the kill
        else:
            assert mine == [], "stray files rescued: %r" % mine
        stray = set(suite.fake.files()) - {"/none.txt"} - {"/suite/%s-%s%s" % (a, s, APPS[a].ext) for a in APPS
                                                         for s in SCENARIOS}
        assert not stray, "stray uploads: %r" % stray
    return result


def cell(result):
    if isinstance(result, str):
        return result
    up = statistics.median(result["upload"]) if result["upload"] else None
    return "pass L%.1f U%s X%.1f" % (result["lock"], "%.1f" % up if up is not None else "-", result["unlock"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    apps = [a for a in APPS if not args.only or a in args.only.split(",")]
    started = time.time()
    suite = Suite(args.binary)
    results = {}
    try:
        office_bytes = office_seed(suite) if "office" in apps else None
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            for scenario in SCENARIOS:
                for app in apps:
                    if scenario in NOT_FOR.get(app, {}):
                        results[(app, scenario)] = "n/a"
                        continue
                    jobs[pool.submit(run_scenario, suite, app, scenario, office_bytes)] = (app, scenario)
            for job in concurrent.futures.as_completed(jobs):
                key = jobs[job]
                try:
                    results[key] = job.result()
                except Exception as e:
                    results[key] = "FAIL: %s" % (str(e) or type(e).__name__)
                    traceback.print_exc()
    finally:
        suite.close()
    width = max(len(cell(r)) for r in results.values()) + 2
    print("\nReal applications (L: lock after the open, U: median upload after a save, X: unlock after the close; s)")
    print("%-10s" % "" + "".join("%-*s" % (width, s) for s in SCENARIOS))
    for app in apps:
        print("%-10s" % app + "".join("%-*s" % (width, cell(results[(app, s)])) for s in SCENARIOS))
    failed = [k for k, r in results.items() if isinstance(r, str) and r.startswith("FAIL")]
    print("editors: %d passed, %d failed, %d not applicable in %.0f s" % (
        sum(1 for r in results.values() if not isinstance(r, str)), len(failed),
        sum(1 for r in results.values() if r == "n/a"), time.time() - started))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
