#!/usr/bin/env python3
"""A fake desktop application for the end-to-end tests, started by the fake xdg-open.

    fake_editor.py <document>

Environment:
    TILVO_FAKE_EDITOR      "hold": opens the document at start and keeps it open until told
                           to close it (an editor that holds its document);
                           "save": never keeps it open (each write opens, writes and closes)
    TILVO_FAKE_EDITOR_DIR  control folder; the editor works in <dir>/<pid>/

In its folder the editor writes "doc" (the document's path) and then "ready". It then runs
the commands that the test drops there as "cmd-<n>.json" (n = 1, 2, ..., written whole by
rename), in order, and answers each with "done-<n>.json" ({"time": when the command had
finished, "mtime": the document's modification time then, or null}). Commands:
    {"op": "write", "content_b64": ...}     rewrites the document (through the open handle
                                            when holding it: truncate, write, fsync)
    {"op": "stray", "name": ..., "content_b64": ...}  writes a file beside the document
    {"op": "write_to", "path": ..., "content_b64": ...}  writes a file anywhere; the answer
                                            has "error" when it could not
    {"op": "open"}                          opens the document and holds it
    {"op": "close"}                         closes the document (the editor keeps running)
    {"op": "exit"}                          closes everything and ends
It ends by itself after IDLE_LIMIT seconds without a command.
"""
import base64
import json
import os
import sys
import time

IDLE_LIMIT = 600
POLL = 0.01


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def main():
    doc = sys.argv[1]
    mode = os.environ.get("TILVO_FAKE_EDITOR", "hold")
    work = os.path.join(os.environ["TILVO_FAKE_EDITOR_DIR"], str(os.getpid()))
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "doc"), "w") as f:
        f.write(doc)
    held = None
    if mode == "hold":
        held = open(doc, "r+b")
    write_json(os.path.join(work, "ready"), {"time": time.time(), "mode": mode})

    n, idle_since = 1, time.time()
    while time.time() - idle_since < IDLE_LIMIT:
        path = os.path.join(work, "cmd-%d.json" % n)
        if not os.path.exists(path):
            time.sleep(POLL)
            continue
        with open(path) as f:
            cmd = json.load(f)
        op = cmd.get("op")
        error = None
        if op == "write":
            data = base64.b64decode(cmd["content_b64"])
            if held is not None:
                held.seek(0)
                held.truncate()
                held.write(data)
                held.flush()
                os.fsync(held.fileno())
            else:
                with open(doc, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
        elif op == "stray":
            with open(os.path.join(os.path.dirname(doc), cmd["name"]), "wb") as f:
                f.write(base64.b64decode(cmd["content_b64"]))
        elif op == "write_to":
            try:
                with open(cmd["path"], "wb") as f:
                    f.write(base64.b64decode(cmd["content_b64"]))
            except OSError as e:
                error = str(e)
        elif op == "open" and held is None:
            held = open(doc, "r+b")
        elif op in ("close", "exit") and held is not None:
            held.close()
            held = None
        try:
            mtime = os.stat(doc).st_mtime
        except OSError:
            mtime = None
        write_json(os.path.join(work, "done-%d.json" % n), {"time": time.time(), "mtime": mtime, "error": error})
        n += 1
        idle_since = time.time()
        if op == "exit":
            break
    if held is not None:
        held.close()


if __name__ == "__main__":
    main()
