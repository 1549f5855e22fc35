#!/usr/bin/env python3
"""Memory and CPU of the idle service, counted so that it measures the service and not the
shared libraries every desktop process maps.

  bench/idle/run.py [--binary build/tilvo] [--window 60] [--requests 2000] [--files 1000] [--large 10000]
                    [--only-large]

1. A fresh HOME with TLS: after REQUESTS HTTPS requests (half GET /tilvo/version, half
   POST /tilvo/status, each on a new connection, with the web page's Origin and the loopback
   Host), it reads /proc/PID/smaps_rollup: RSS, PSS, USS (private clean + private dirty) and
   anonymous memory, from 3 s after them every 0.5 s for 10 s, and keeps the reading with the
   median anonymous memory (the range is printed below it); then the CPU share over WINDOW
   seconds of idling.
2. The growth per watched file: a HOME with one user (token handed over through the service)
   and one downloaded file, measured the same way, then the same HOME with FILES rows in its
   state database, each pointing at a real file in an edit folder of its own and held open by
   a helper process (an edited file is open in its application), loaded by the registry at
   start; then LARGE rows (10,000), all held open, once every file is locked and from the second
   minute after the start on: the idle CPU share at that scale.

3. Foreign open files: the HOME with its one watched file again, while FOREIGN_PROCS other
   processes hold FOREIGN files open between them (files of their own, outside the service's
   folders), after the service's first scan has walked them; against the same HOME without them.
4. A million foreign descriptors (unless --no-million): 1,000,000 descriptors held by as few
   processes as the descriptor limit allows; the time from the start of a service with an empty database to its first
   answered `version`, against the same start without that process, and the resident size of
   the service then and, with one watched file, after its scan has walked them.
The benchmark raises its descriptor limit (and its helpers') for these; run it in a private
network namespace, as the end-to-end tests are.

The last line holds the figures:
  idle uss_mib=<u> anon_mib=<a> anon_per_1000_files_mib=<f> cpu_pct=<c> uss_mib_1000=<u1000>
       cpu_pct_1000=<c1000> cpu_pct_10000=<c10000> anon_mib_foreign=<af> anon_mib_foreign_delta=<af - one file>
       start_s=<s> start_s_1m=<s1m> rss_mib_1m=<largest resident size with a million descriptors>
With --only-large only the idle CPU share with LARGE watched files is measured (step 2's last
part, without the figures before it), and the last line is
  idle cpu_pct_10000=<c10000>
It uses the fixed port 9404 and takes /tmp/tilvo-e2e.lock for the whole run.
"""
import argparse
import fcntl
import hashlib
import http.client
import json
import os
import random
import resource
import shutil
import sqlite3
import tempfile
import ssl
import statistics
import string
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

ORIGIN = "https://pelnor.com"
HOST = "127.0.0.1:9404"
SETTLE_SECONDS = 3
IDLE_SAMPLES = 21
SAMPLE_EVERY = 0.5
FIRST_MINUTE = 65
FOREIGN_PROCS = 10
FOREIGN = 100000
MILLION = 1000000


def smaps(pid):
    """smaps_rollup of `pid`, in KiB by field."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def memory(pid):
    m = smaps(pid)
    return {"rss": m["Rss"], "pss": m["Pss"], "uss": m["Private_Clean"] + m["Private_Dirty"],
            "private_clean": m["Private_Clean"], "anon": m["Anonymous"], "top": top_private(pid)}


def top_private(pid, count=6):
    """The mappings holding the most private memory (KiB), grouped by the file mapped."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                totals[name] = totals.get(name, 0) + int(parts[1])
    top = sorted(totals.items(), key=lambda kv: -kv[1])[:count]
    return ", ".join("%s %.2f" % (n, mib(k)) for n, k in top)


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def requests(svc, count):
    ctx = ssl.create_default_context(cafile=os.path.join(svc.config_dir, "cert_chain.txt"))
    for i in range(count):
        conn = http.client.HTTPSConnection("127.0.0.1", harness.PORT, timeout=30, context=ctx)
        headers = {"Host": HOST, "Origin": ORIGIN}
        if i % 2 == 0:
            conn.request("GET", "/tilvo/version", headers=headers)
        else:
            headers["Content-Type"] = "application/json"
            conn.request("POST", "/tilvo/status", body=b'{"tokens": []}', headers=headers)
        resp = conn.getresponse()
        resp.read()
        conn.close()
        if resp.status != 200:
            raise RuntimeError("request %d answered %d" % (i, resp.status))


def measured(svc, count):
    """The memory after COUNT requests, once idle: SETTLE_SECONDS after them, the reading whose
    anonymous memory is the median of those taken every SAMPLE_EVERY seconds over IDLE_SAMPLES
    (what a burst of requests left in use is given back within a few seconds of the monitor's
    ticks, and one reading may fall before that or after it)."""
    requests(svc, count)
    time.sleep(SETTLE_SECONDS)
    readings = []
    for i in range(IDLE_SAMPLES):
        if i:
            time.sleep(SAMPLE_EVERY)
        readings.append(memory(svc.proc.pid))
    readings.sort(key=lambda m: m["anon"])
    chosen = dict(readings[len(readings) // 2])
    chosen["anon_range"] = (readings[0]["anon"], readings[-1]["anon"])
    return chosen


def cpu_pct(pid, window):
    hz = os.sysconf("SC_CLK_TCK")
    t0, s0 = cpu_ticks(pid), time.monotonic()
    time.sleep(window)
    t1, s1 = cpu_ticks(pid), time.monotonic()
    return (t1 - t0) / hz / (s1 - s0) * 100


def mib(kib):
    return kib / 1024.0


def show(label, m, pid):
    print("%s: rss_mib=%.2f pss_mib=%.2f uss_mib=%.2f (private clean %.2f) anon_mib=%.2f threads=%d"
          % (label, mib(m["rss"]), mib(m["pss"]), mib(m["uss"]), mib(m["private_clean"]), mib(m["anon"]),
             threads(pid)), flush=True)
    if "anon_range" in m:
        print("  anon_mib over %g s: %.2f-%.2f" % ((IDLE_SAMPLES - 1) * SAMPLE_EVERY, mib(m["anon_range"][0]),
                                                   mib(m["anon_range"][1])), flush=True)
    print("  most private MiB: " + m["top"], flush=True)


def add_rows(svc, count, first=0, fake=None):
    """Copies the first file row of the HOME until it holds `count` rows, each for a real file of
    its own; returns the paths of the rows added (with the first row's when `first` is 0). With
    `fake`, each row is a fresh download: its stored time and checksum are its copy's, and the
    fake server holds the file, so that it locks and unlocks it and nothing is to upload."""
    db_path = os.path.join(svc.config_dir, "pelnor_edit.db")
    paths = []
    with sqlite3.connect(db_path) as db:
        cols = [r[1] for r in db.execute("pragma table_info(fsfile)")]
        rows = db.execute("select * from fsfile order by rowid").fetchall()
        row = dict(zip(cols, rows[0]))
        if first == 0:
            paths.append(row["local_path"])
            if fake:
                with open(row["local_path"], "rb") as f:
                    fake.put_file(row["fs_path"], f.read())
        tokens = {r[cols.index("local_file_token")] for r in rows}
        rng = random.Random(16 + first)
        for i in range(first, count - 1):
            folder = os.path.join(svc.config_dir, "temp", "B%05d" % i)
            os.makedirs(folder, mode=0o700)
            local = os.path.join(folder, "bench file %d.txt" % i)
            content = "content of file %d\n" % i
            with open(local, "w") as f:
                f.write(content)
            token = rng.randrange(1, 2**31)
            while token in tokens:
                token = rng.randrange(1, 2**31)
            tokens.add(token)
            new = dict(row, local_path=local, fs_path="/bench/file %d.txt" % i, local_file_token=token)
            if fake:
                new.update(mtime=int(os.stat(local).st_mtime), status="downloaded", lock_token="",
                           checksum=hashlib.sha224(content.encode()).hexdigest())
                fake.put_file(new["fs_path"], content)
            db.execute("insert into fsfile (%s) values (%s)" % (", ".join(cols), ", ".join("?" * len(cols))),
                       [new[c] for c in cols])
            paths.append(local)
    return paths


def wait_locked(svc, limit=600):
    """Waits until no watched file is "downloaded" (each held one locked); returns how many are."""
    deadline = time.monotonic() + limit
    while True:
        with sqlite3.connect(os.path.join(svc.config_dir, "pelnor_edit.db")) as db:
            unlocked = db.execute("select count(*) from fsfile where status = 'downloaded'").fetchone()[0]
        if unlocked == 0 or time.monotonic() > deadline:
            return unlocked
        time.sleep(1)


def hold_open(paths, limit):
    """Helper processes holding every path open between them, as the editing applications
    would, each under the descriptor limit `limit`."""
    code = ("import sys\nfiles = [open(p) for p in sys.stdin.read().split('\\0') if p]\n"
            "print(len(files), flush=True)\nsys.stdin.close()\nimport time\ntime.sleep(3600)\n")
    procs = []
    start = 0
    for count in shares(len(paths), limit):
        part = paths[start:start + count]
        start += count
        proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        proc.stdin.write("\0".join(part))
        proc.stdin.close()
        if int(proc.stdout.readline()) != len(part):
            raise RuntimeError("a holder did not open every file")
        procs.append(proc)
    return procs


def raise_fd_limit(want):
    """Raises this process's descriptor limit (children inherit it) towards `want`, as far as
    the hard limit (raised first where allowed, up to fs.nr_open) lets it; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with open("/proc/sys/fs/nr_open") as f:
        ceiling = int(f.read())
    if hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, min(ceiling, want)))
        except (ValueError, OSError):
            pass  # not allowed here: the helpers share the descriptors out instead
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return min(want, hard)


def shares(total, limit):
    """`total` descriptors cut into shares that each fit a process under `limit`."""
    each = max(1, limit - 64)
    out = [each] * (total // each)
    if total % each:
        out.append(total % each)
    return out


HOLDER = ("import os, sys\nfolder, count = sys.argv[1], int(sys.argv[2])\n"
          "files = [open(os.path.join(folder, 'held %d.txt' % i), 'w') for i in range(count)]\n"
          "print(len(files), flush=True)\nsys.stdin.read()\n")

DUPER = ("import os, sys\ncount = int(sys.argv[1])\nfd = os.open('/dev/null', os.O_RDONLY)\n"
         "for i in range(count):\n    os.dup2(fd, 10 + i)\nprint(count, flush=True)\nsys.stdin.read()\n")


def start_helpers(argvs):
    """Starts helper processes that print a count once they hold their descriptors."""
    procs = [subprocess.Popen([sys.executable, "-c"] + a, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for a in argvs]
    for p, a in zip(procs, argvs):
        if int(p.stdout.readline()) != int(a[-1]):
            raise RuntimeError("a helper did not open its descriptors")
    return procs


def stop_helpers(procs):
    for p in procs:
        p.kill()
        p.wait()


def first_version(svc):
    """Starts the service and returns the seconds until it answered its first `version`."""
    start = time.monotonic()
    svc.start(wait=False)
    while True:
        if svc.proc.poll() is not None:
            raise RuntimeError("service exited: %s" % svc.stderr())
        try:
            if svc.request("GET", "/tilvo/version", origin=None).status == 200:
                return time.monotonic() - start
        except OSError:
            pass
        if time.monotonic() - start > 60:
            raise RuntimeError("no answer to version")
        time.sleep(0.002)


def rss_mib(pid):
    return mib(smaps(pid)["Rss"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "tilvo"))
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--large", type=int, default=10000)
    ap.add_argument("--foreign", type=int, default=FOREIGN)
    ap.add_argument("--no-million", action="store_true")
    ap.add_argument("--only-large", action="store_true", help="only the idle CPU share with LARGE watched files")
    args = ap.parse_args()
    if args.only_large:
        args.no_million = True
    args.fd_limit = raise_fd_limit((MILLION if not args.no_million else max(args.foreign // FOREIGN_PROCS, args.large))
                                   + 1024)
    harness.BINARY = os.path.abspath(args.binary)

    lock = open("/tmp/tilvo-e2e.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)

    print("requests=%d (version and status over TLS), settle=%d s, window=%g s, files=%d"
          % (args.requests, SETTLE_SECONDS, args.window, args.files), flush=True)
    svc = harness.Service(ssl_on=True)
    try:
        if args.only_large:
            return only_large(args)
        svc.start()
        base = measured(svc, args.requests)
        show("idle", base, svc.proc.pid)
        cpu = cpu_pct(svc.proc.pid, args.window)
        print("idle cpu over %g s: %.3f %%" % (args.window, cpu), flush=True)
    finally:
        svc.cleanup()

    fake = harness.FakeFileServer()
    svc = harness.Service(ssl_on=True)
    holder = []
    cpu_large = float("nan")
    try:
        with_one_file(svc, fake)

        svc.start()
        one = measured(svc, args.requests)
        show("one watched file", one, svc.proc.pid)
        svc.stop()

        # The same HOME while other processes hold many files open.
        foreign_dir = tempfile.mkdtemp(prefix="tilvo-bench-foreign-")
        argvs = []
        counts = shares(args.foreign, args.fd_limit)
        while len(counts) < FOREIGN_PROCS and max(counts) > 1:  # at least FOREIGN_PROCS processes
            counts = shares(args.foreign, max(counts) // 2 + 64)
        for k, count in enumerate(counts):
            folder = os.path.join(foreign_dir, "p%d" % k)
            os.makedirs(folder)
            argvs.append([HOLDER, folder, str(count)])
        helpers = start_helpers(argvs)
        try:
            svc.start()
            foreign = measured(svc, args.requests)
            show("one watched file, %d foreign open files in %d processes" % (sum(counts), len(counts)), foreign,
                 svc.proc.pid)
            svc.stop()
        finally:
            stop_helpers(helpers)
            shutil.rmtree(foreign_dir, ignore_errors=True)

        paths = add_rows(svc, args.files, 0, fake)
        holder = hold_open(paths, args.fd_limit)
        svc.start()
        wait_locked(svc)
        many = measured(svc, args.requests)
        show("%d watched files" % args.files, many, svc.proc.pid)
        with sqlite3.connect(os.path.join(svc.config_dir, "pelnor_edit.db")) as db:
            rows = db.execute("select count(*) from fsfile").fetchone()[0]
        if rows != args.files:
            raise RuntimeError("%d of %d rows left after the start" % (rows, args.files))
        per_1000 = mib(many["anon"] - one["anon"]) * 1000.0 / (args.files - 1)
        busy_window = min(args.window, 20)
        cpu_1000 = cpu_pct(svc.proc.pid, busy_window)
        print("cpu with %d watched files over %g s: %.3f %%" % (args.files, busy_window, cpu_1000), flush=True)
        print("anon growth: %.2f MiB for %d more files, uss growth %.2f MiB"
              % (mib(many["anon"] - one["anon"]), args.files - 1, mib(many["uss"] - one["uss"])), flush=True)
        svc.stop()

        # The same HOME with LARGE watched files, all held open, once their locks are taken:
        # the idle share of the tick at that scale.
        if args.large > args.files:
            more = add_rows(svc, args.large, args.files - 1, fake)
            cpu_large, more_holders = idle_large(svc, paths + more, args.fd_limit, args.window, holding=more)
            holder += more_holders
    finally:
        release(holder, svc, fake)

    start_s = start_s_1m = rss_1m = float("nan")
    if not args.no_million:
        start_s, start_s_1m, rss_1m = million(args)

    print("idle uss_mib=%.2f anon_mib=%.2f anon_per_1000_files_mib=%.2f cpu_pct=%.3f uss_mib_1000=%.2f "
          "cpu_pct_1000=%.3f cpu_pct_10000=%.3f anon_mib_foreign=%.2f anon_mib_foreign_delta=%.2f start_s=%.3f "
          "start_s_1m=%.3f rss_mib_1m=%.2f"
          % (mib(base["uss"]), mib(base["anon"]), per_1000, cpu, mib(many["uss"]), cpu_1000, cpu_large,
             mib(foreign["anon"]), mib(foreign["anon"] - one["anon"]), start_s, start_s_1m, rss_1m))


def with_one_file(svc, fake):
    """One user with a token and one downloaded file, through the service itself; the service
    is stopped afterwards."""
    svc.start()
    body = {"type": "CFS", "fs_path": "/bench/first.txt", "cfs_url": fake.url, "user": "bench"}
    first = svc.request("POST", "/tilvo/edit", body=body, origin=ORIGIN)
    device_id = first.json()["data"]["device_id"]
    q = "access_token=bench-token&device_id=%s&redirect_url=/apps/files" % device_id
    if svc.request("GET", "/tilvo/oauth?" + q).status != 302:
        raise RuntimeError("token hand-over failed")
    fake.route("GET", "/api/v1/fs-content/bench/first.txt", status=200, body="first\n")
    answer = svc.request("POST", "/tilvo/edit", body=body, origin=ORIGIN)
    if answer.status != 200 or answer.json().get("status") != "success":
        raise RuntimeError("edit failed: %r" % answer.body)
    svc.stop()


def idle_large(svc, paths, fd_limit, window, holding=None):
    """Holds `paths` (or of them `holding`, when the others are held already) open, starts the
    service, waits until every file is locked and measures the CPU share over `window` seconds
    from the second minute after the start; returns it and the new holders."""
    holder = hold_open(paths if holding is None else holding, fd_limit)
    svc.start()
    started = time.monotonic()
    time.sleep(SETTLE_SECONDS)
    unlocked = wait_locked(svc)
    print("every file locked %.1f s after the start" % (time.monotonic() - started), flush=True)
    # Idle from the second minute on: each file's first look for stray files comes
    # within the first minute after the start (the tick benchmark's first_minute figure).
    time.sleep(max(SETTLE_SECONDS, FIRST_MINUTE - (time.monotonic() - started)))
    cpu = cpu_pct(svc.proc.pid, window)  # the whole window: a share of a few %
    print("cpu with %d watched files over %g s: %.3f %% (%d not locked)" % (len(paths), window, cpu, unlocked),
          flush=True)
    return cpu, holder


def release(holder, svc, fake):
    """Ends the holders, the service's HOME and the fake server."""
    for h in holder:
        h.kill()
        h.wait()
    svc.cleanup()
    fake.close()


def only_large(args):
    fake = harness.FakeFileServer()
    svc = harness.Service(ssl_on=True)
    holder = []
    try:
        with_one_file(svc, fake)
        paths = add_rows(svc, args.large, 0, fake)
        cpu_large, holder = idle_large(svc, paths, args.fd_limit, args.window)
    finally:
        release(holder, svc, fake)
    print("idle cpu_pct_10000=%.3f" % cpu_large)


def million(args):
    """Start-up and resident size while another process holds a million descriptors."""
    fake = harness.FakeFileServer()
    svc = harness.Service(ssl_on=True)
    helpers = []
    try:
        svc.start()  # the first start makes the TLS files and the empty database
        svc.stop()
        starts = []
        for _ in range(3):
            starts.append(first_version(svc))
            svc.stop()
        start_s = statistics.median(starts)
        counts = shares(MILLION, args.fd_limit)
        helpers = start_helpers([[DUPER, str(n)] for n in counts])
        print("%d foreign descriptors held by %d processes" % (sum(counts), len(counts)), flush=True)
        starts_1m = []
        for _ in range(3):
            starts_1m.append(first_version(svc))
            time.sleep(SETTLE_SECONDS)
            rss_empty = rss_mib(svc.proc.pid)
            svc.stop()
        start_s_1m = statistics.median(starts_1m)
        print("start to the first version, empty database: %s s; with %d foreign descriptors: %s s, rss %.2f MiB"
              % (" ".join("%.3f" % t for t in starts), MILLION, " ".join("%.3f" % t for t in starts_1m), rss_empty),
              flush=True)

        # One watched file: its folder is seeded by a scan that walks the million descriptors.
        svc.start()
        body = {"type": "CFS", "fs_path": "/bench/first.txt", "cfs_url": fake.url, "user": "bench"}
        device_id = svc.request("POST", "/tilvo/edit", body=body, origin=ORIGIN).json()["data"]["device_id"]
        q = "access_token=bench-token&device_id=%s&redirect_url=/apps/files" % device_id
        svc.request("GET", "/tilvo/oauth?" + q)
        fake.route("GET", "/api/v1/fs-content/bench/first.txt", status=200, body="first\n")
        svc.request("POST", "/tilvo/edit", body=body, origin=ORIGIN)
        time.sleep(SETTLE_SECONDS)
        peak = 0.0
        end = time.time() + 15
        while time.time() < end:  # the scan of a million descriptors takes a while
            peak = max(peak, rss_mib(svc.proc.pid))
            time.sleep(0.05)
        print("one watched file with %d foreign descriptors: peak rss %.2f MiB over 15 s" % (MILLION, peak),
              flush=True)
        return start_s, start_s_1m, max(rss_empty, peak)
    finally:
        stop_helpers(helpers)
        svc.cleanup()
        fake.close()


if __name__ == "__main__":
    main()
