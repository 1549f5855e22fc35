#!/usr/bin/env python3
"""Save latency: the time from the editor's write of a document to the arrival of its upload at
the file server, over 20 saves of a 1 MiB document, against the built service, the fake file
server of the tests and the fake editor (which holds the document open, so the lock is taken
once at the start and every save is an upload under that lock).

    bench/save-latency/run.py [build/tilvo] [--saves N] [--size BYTES]

Each save writes new random bytes through the editor's open handle; its "arrival" is the time
at which the fake file server had read the whole upload body. Saves are spaced a random 1.1 to
2 s apart, so they fall at every phase of the monitor's 1 s tick and always in a later whole
second than the one before. The reference is a bare upload of the same bytes to the same fake
server, straight from this script, measured in the same run. The port 9404 is taken: run it
under `flock /tmp/tilvo-e2e.lock` like the end-to-end tests.

The time from an editor's open of a document to the "locked" status (polled every 20 ms) is
taken over 21 edits of documents of their own (`--opens`), each started after a random pause of
0 to 1 s, so the opens fall at random phases of the monitor's tick; their median and extremes
are printed as "open_to_locked p50_s=<t> min_s=<a> max_s=<b>". Last line:
    save_latency p50_s=<x> p95_s=<y> open_to_locked_p50_s=<t>
"""
import argparse
import hashlib
import http.client
import os
import random
import statistics
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import FakeFileServer, Service  # noqa: E402

TOKEN = "bench-token"
HEADERS = {"Origin": "https://pelnor.com"}
PATH = "/bench/document.bin"


def percentile(values, q):
    ordered = sorted(values)
    k = (len(ordered) - 1) * q
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def bare_upload(fake, data):
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=30)
    start = time.time()
    conn.request("POST", "/api/v1/fs-content/bench/reference.bin", body=data)
    conn.getresponse().read()
    conn.close()
    return time.time() - start


def wait_locked(svc, token, timeout=30):
    """Polls the status of `token` until it is "locked"; returns the time it was seen."""
    end = time.time() + timeout
    while time.time() < end:
        entry = svc.request("POST", "/tilvo/status", body={"tokens": [token]}, headers=HEADERS).json()
        if entry["file_status"] and entry["file_status"][0]["status"] == "locked":
            return time.time()
        time.sleep(0.02)
    raise SystemExit("the document was never locked")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "tilvo"))
    parser.add_argument("--saves", type=int, default=20)
    parser.add_argument("--size", type=int, default=1024 * 1024)
    parser.add_argument("--opens", type=int, default=21)
    args = parser.parse_args()
    os.environ["TILVO_BINARY"] = os.path.abspath(args.binary)
    import harness
    harness.BINARY = os.environ["TILVO_BINARY"]

    fake = FakeFileServer()
    svc = Service(ssl_on=False, tls=False, editor="hold")
    try:
        svc.start()
        body = {"type": "CFS", "fs_path": PATH, "cfs_url": fake.url, "user": "bench", "cookies": {}}
        device_id = svc.request("POST", "/tilvo/edit", body=body, headers=HEADERS).json()["data"]["device_id"]
        q = urllib.parse.urlencode({"access_token": TOKEN, "device_id": device_id, "redirect_url": "/"})
        svc.request("GET", "/tilvo/oauth?" + q)
        fake.put_file(PATH, os.urandom(args.size))
        fake.put_file("/bench/reference.bin", b"")
        answer = svc.request("POST", "/tilvo/edit", body=body, headers=HEADERS).json()
        token = answer["token"]
        local = svc.opened()[-1][0]
        editor = svc.editor(local)
        wait_locked(svc, token)

        # Open to locked, at random phases of the tick: each sample a document of its own.
        samples = []
        for i in range(args.opens):
            path = "/bench/open-%d.bin" % i
            fake.put_file(path, os.urandom(4096))
            time.sleep(random.uniform(0.0, 1.0))
            sample_body = dict(body, fs_path=path)
            sample_token = svc.request("POST", "/tilvo/edit", body=sample_body, headers=HEADERS).json()["token"]
            sample_editor = svc.editor(svc.opened()[-1][0])
            locked_at = wait_locked(svc, sample_token)
            # The editor opened the document just before it wrote "ready".
            samples.append(locked_at - sample_editor.started())
            sample_editor.close()
            print("open %2d: locked after %.3f s" % (i + 1, samples[-1]), flush=True)
        open_p50 = statistics.median(samples)
        print("open_to_locked p50_s=%.3f min_s=%.3f max_s=%.3f (%d opens at random phases)"
              % (open_p50, min(samples), max(samples), len(samples)))

        latencies, references = [], []
        for i in range(args.saves):
            time.sleep(random.uniform(1.1, 2.0))
            data = os.urandom(args.size)
            digest = hashlib.sha224(data).hexdigest()
            written = editor.write(data)["time"]
            arrived = None
            end = time.time() + 30
            while arrived is None and time.time() < end:
                for e in fake.events(PATH, "upload"):
                    if e["sha224"] == digest:
                        arrived = e["time"]
                time.sleep(0.02)
            if arrived is None:
                raise SystemExit("save %d never arrived" % (i + 1))
            latencies.append(arrived - written)
            references.append(bare_upload(fake, data))
            print("save %2d: %.3f s (bare upload %.3f s)" % (i + 1, latencies[-1], references[-1]))
        editor.close()
        ref = statistics.median(references)
        p50, p95 = percentile(latencies, 0.5), percentile(latencies, 0.95)
        print("reference bare_upload p50_s=%.3f" % ref)
        print("save_latency ratio_p50_to_bare_upload=%.1f min_s=%.3f max_s=%.3f" % (p50 / ref, min(latencies),
                                                                                  max(latencies)))
        print("save_latency p50_s=%.3f p95_s=%.3f open_to_locked_p50_s=%.3f" % (p50, p95, open_p50))
    finally:
        svc.cleanup()
        fake.close()


if __name__ == "__main__":
    main()
