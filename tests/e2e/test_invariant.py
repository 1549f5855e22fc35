"""A randomised run against the built binary: saves at random sub-second phases (in place, by
rename, through a held handle), new edits of the same documents, SIGKILL of the service at random
moments and faults of the file server, checked after every step against a model of what the user
saved. The invariant: every save that the user did not overwrite in the same copy is on the
server, in an edit folder's copy (one that a row tracks or whose state file describes it), or in
the rescue folder; and a copy held open by an application is never deleted.

    python3 tests/e2e/test_invariant.py [--binary build/tilvo] [--seed N] [--saves N] [--kills N] [--faults N]

The test command runs the default size (TILVO_INVARIANT_SAVES/KILLS/FAULTS/SEED override it).
The seed is printed first; the last line holds the counts."""
import argparse
import base64
import hashlib
import os
import random
import sqlite3
import sys
import time
import unittest

from harness import Editing, FakeFileServer, Service

DEFAULTS = {"seed": 19, "saves": 500, "kills": 50, "faults": 50}
DOCS = 5
UPLOAD = "/api/v1/fs-content"
LOCK = "/api/v1/fs"
PING = "/downloads/test/pl-client-check.txt"
SETTLE_WAIT = 90.0  # at the end: time for the last uploads and rescues


def sha(data):
    return hashlib.sha224(data).hexdigest()


class Copy:
    """One local copy of a document, as the user sees it."""

    def __init__(self, doc, index, path, downloaded):
        self.doc, self.index, self.path = doc, index, path
        self.content = downloaded
        self.saved = False  # whether the user wrote it (else it is what the server gave)
        self.handle = None  # an application holding it

    def name(self):
        return "%s#%d" % (self.doc, self.index)


class InvariantRun:
    def __init__(self, seed, saves, kills, faults, out=sys.stdout):
        self.rng = random.Random(seed)
        self.seed, self.target = seed, {"saves": saves, "kills": kills, "faults": faults}
        self.done = {"saves": 0, "kills": 0, "faults": 0, "edits": 0, "busy": 0}
        self.out = out
        self.copies = {}  # doc -> [Copy], oldest first; the last is the current one
        self.fault = None  # (kind, steps left)
        self.steps = 0

    # ---- set-up ----------------------------------------------------------------------------
    def start(self):
        self.fake = FakeFileServer()
        self.svc = Service(ssl_on=False, tls=False)
        self.svc.start()
        self.ed = Editing(self.svc, self.fake)
        self.ed.hand_over()
        self.fake.route("GET", PING, status=200, body="Pelnor Vault\n")
        for i in range(DOCS):
            doc = "/inv/d%d.txt" % i
            self.fake.put_file(doc, b"server text of %s\n" % doc.encode())
            self.copies[doc] = []
            self.new_edit(doc, must=True)

    def close(self):
        for copies in self.copies.values():
            for c in copies:
                if c.handle:
                    c.handle.close()
                    c.handle = None
        self.svc.cleanup()
        self.fake.close()

    # ---- actions -----------------------------------------------------------------------------
    def new_edit(self, doc, must=False):
        try:
            a = self.ed.edit(doc)
        except OSError:
            return  # the server fault of the moment broke the request: the user clicks again later
        body = a.json() if a.status == 200 and a.body else {}
        if "token" not in body:
            if body.get("reason") == "File is already being edited.":
                self.done["busy"] += 1
            if must:
                raise AssertionError("first edit of %s failed: %s %r" % (doc, a.status, a.body))
            return
        path = self.ed.local_copy(doc)
        with open(path, "rb") as f:
            downloaded = f.read()
        copies = self.copies[doc]
        for old in copies:
            # The new copy carries what the server held: an earlier copy equal to it is nothing
            # the user could lose any more. The others must survive elsewhere; the user goes on
            # in the new copy (an application that holds an old one may still save into it).
            if not old.handle and old.content == downloaded:
                old.saved = False
        copies.append(Copy(doc, len(copies), path, downloaded))
        self.done["edits"] += 1

    def live(self):
        """Copies the user may save into: each document's current copy, and old ones still held."""
        out = []
        for copies in self.copies.values():
            out.extend(c for c in copies[:-1] if c.handle)
            out.append(copies[-1])
        return out

    def save(self):
        c = self.rng.choice(self.live())
        n = self.done["saves"]
        data = ("%s save %d seed %d\n" % (c.name(), n, self.seed)).encode() + os.urandom(self.rng.randint(0, 3000)).hex().encode()
        # A random sub-second phase, and now and then a second save right after the first.
        time.sleep(self.rng.random() * 0.35)
        how = self.rng.choice(["in place", "in place", "rename"]) if not c.handle else "held"
        try:
            if how != "held" and not os.path.exists(c.path):
                raise FileNotFoundError(c.path)
            if how == "held":
                c.handle.seek(0)
                c.handle.truncate()
                c.handle.write(data)
                c.handle.flush()
            elif how == "rename":
                tmp = os.path.join(os.path.dirname(c.path), ".~tmp%d" % n)
                with open(tmp, "wb") as f:
                    f.write(data)
                os.replace(tmp, c.path)
            else:
                with open(c.path, "r+b") as f:
                    f.truncate(0)
                    f.write(data)
        except FileNotFoundError:
            # A closed copy whose edit ended (uploaded, then cleaned up), also while the user
            # paused: the user edits the document again from the web page. Whether its bytes
            # survived, check() says.
            self.new_edit(c.doc)
            return
        c.content, c.saved = data, True
        self.done["saves"] += 1

    def hold_or_release(self):
        c = self.rng.choice(self.live())
        if c.handle:
            c.handle.close()
            c.handle = None
        elif os.path.exists(c.path):
            c.handle = open(c.path, "r+b")

    def kill(self):
        self.svc.stop()
        self.done["kills"] += 1
        time.sleep(self.rng.random() * 0.2)
        self.svc.start()

    def start_fault(self):
        kind = self.rng.choice(["upload 500", "upload 500", "lock 500", "slow failure", "upload reset", "refused"])
        if kind == "refused":
            self.fake.accept(False)
        for doc in self.copies:
            if kind in ("upload 500", "upload reset", "slow failure"):
                answer = {"upload 500": {"status": 500}, "upload reset": {"reset": True},
                          "slow failure": {"delay": 2.0, "status": 503}}[kind]
                self.fake.route("POST", UPLOAD + doc, **answer)
            elif kind == "lock 500":
                self.fake.route("POST", LOCK + doc, status=500)
        self.fault = (kind, self.rng.randint(2, 6))
        self.done["faults"] += 1

    def end_fault(self):
        kind, _ = self.fault
        if kind == "refused":
            self.fake.accept(True)
        for doc in self.copies:
            self.fake.route("POST", UPLOAD + doc, **{"pass": True})
            self.fake.route("POST", LOCK + doc, **{"pass": True})
        self.fault = None

    def step(self):
        self.steps += 1
        if self.fault:
            kind, left = self.fault
            if left <= 1:
                self.end_fault()
            else:
                self.fault = (kind, left - 1)
        todo = {k: self.target[k] - self.done[k] for k in ("saves", "kills", "faults")}
        # Saves go on (at a low rate) until the kills and faults are done too.
        saves = max(todo["saves"], 5)
        weights = [saves * 1.0, max(todo["kills"], 0) * 1.0,
                   max(todo["faults"], 0) * 1.0 if not self.fault else 0.0, saves * 0.12, saves * 0.15]
        action = self.rng.choices(["save", "kill", "fault", "edit", "hold"], weights)[0]
        if action == "save":
            self.save()
        elif action == "kill":
            self.kill()
        elif action == "fault":
            self.start_fault()
        elif action == "edit":
            self.new_edit(self.rng.choice(sorted(self.copies)))
        else:
            self.hold_or_release()
        self.check(action)

    def finished(self):
        return all(self.done[k] >= self.target[k] for k in self.target)

    # ---- the invariant -----------------------------------------------------------------------
    def local_contents(self):
        """Contents of the documents of edit folders that a row or a state file describes. The
        rows are read first: data only moves from here to the server or the rescue folder."""
        with sqlite3.connect(os.path.join(self.svc.config_dir, "pelnor_edit.db"), timeout=10) as db:
            tracked = {os.path.dirname(r[0]) for r in db.execute("select local_path from fsfile")}
        found = set()
        temp = self.ed.temp_dir()
        for folder in os.listdir(temp) if os.path.isdir(temp) else []:
            full = os.path.join(temp, folder)
            if full not in tracked and not os.path.exists(os.path.join(full, "__tv_edit_state")):
                continue
            for name in os.listdir(full):
                if name.startswith("d") and name.endswith(".txt"):
                    try:
                        with open(os.path.join(full, name), "rb") as f:
                            found.add(f.read())
                    except OSError:
                        pass  # moved or removed meanwhile: looked for further on
        return found

    def missing(self):
        """The saves found nowhere, in the order local copies, rescue folder, server."""
        needed = {c.content: c for copies in self.copies.values() for c in copies if c.saved}
        if not needed:
            return []
        local = self.local_contents()
        rescued = set(self.ed.rescued().values())
        server = {f: base64.b64decode(v["content_b64"]) for f, v in self.fake.files().items()}
        return [c for content, c in needed.items()
                if content not in local and content not in rescued and server.get(c.doc) != content]

    def check(self, action):
        for copies in self.copies.values():
            for c in copies:
                if c.handle and not os.path.exists(c.path):
                    raise AssertionError("step %d (%s): the held copy %s was deleted" % (self.steps, action, c.name()))
        lost = self.missing()
        if lost:
            raise AssertionError("step %d (%s): saves found nowhere: %s\n%s" % (
                self.steps, action, [c.name() for c in lost], self.svc.log()[-6000:]))

    def settle(self):
        """Faults end, applications let go, one more start; then every save must have reached
        the server or the rescue folder (or wait in a copy a row tracks)."""
        if self.fault:
            self.end_fault()
        for copies in self.copies.values():
            for c in copies:
                if c.handle:
                    c.handle.close()
                    c.handle = None
        self.kill()
        end = time.time() + SETTLE_WAIT
        while time.time() < end:
            server = {f: base64.b64decode(v["content_b64"]) for f, v in self.fake.files().items()}
            rescued = set(self.ed.rescued().values())
            pending = [c for copies in self.copies.values() for c in copies
                       if c.saved and server.get(c.doc) != c.content and c.content not in rescued]
            if not pending:
                break
            time.sleep(0.5)
        self.check("settle")
        if pending:
            raise AssertionError("after the run, saves neither on the server nor rescued: %s\n%s" % (
                [c.name() for c in pending], self.svc.log()[-6000:]))

    def counts(self):
        uploads = sum(1 for f in self.fake.files().values() for e in f["events"]
                      if e["action"] == "upload" and e["status"] == 200)
        return ("invariant: saves=%d kills=%d faults=%d uploads=%d rescues=%d edits=%d busy=%d steps=%d seed=%d" % (
            self.done["saves"], self.done["kills"], self.done["faults"], uploads, len(self.ed.rescued()),
            self.done["edits"], self.done["busy"], self.steps, self.seed))

    def run(self):
        print("invariant seed=%d" % self.seed, file=self.out, flush=True)
        started = time.time()
        self.start()
        try:
            while not self.finished():
                self.step()
            self.settle()
            line = self.counts()
        except BaseException:
            print("invariant failed at step %d; the service's log ends:\n%s" % (self.steps, self.svc.log()[-8000:]),
                  file=self.out)
            raise
        finally:
            self.close()
        print("invariant time=%.0fs" % (time.time() - started), file=self.out)
        print(line, file=self.out, flush=True)
        return line


def sizes_from_env():
    return {k: int(os.environ.get("TILVO_INVARIANT_" + k.upper(), v)) for k, v in DEFAULTS.items()}


class Invariant(unittest.TestCase):
    def test_every_save_survives_kills_and_server_faults(self):
        s = sizes_from_env()
        InvariantRun(s["seed"], s["saves"], s["kills"], s["faults"], out=sys.stderr).run()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    for k, v in DEFAULTS.items():
        parser.add_argument("--" + k, type=int, default=v)
    args = parser.parse_args()
    if args.binary:
        os.environ["TILVO_BINARY"] = os.path.abspath(args.binary)
        import harness
        harness.BINARY = os.environ["TILVO_BINARY"]
    InvariantRun(args.seed, args.saves, args.kills, args.faults).run()
