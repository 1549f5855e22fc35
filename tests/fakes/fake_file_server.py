#!/usr/bin/env python3
"""Fake file server for the tests: a real HTTP(S) server on 127.0.0.1 with scripted answers.

Python 3 standard library only. Every request outside the control prefix is recorded (method,
target, headers in their original case and order, body) and answered from a script of routes.
CONNECT requests are recorded too and, unless a route answers them, tunnelled to their target,
so the same program serves as a recording HTTP proxy.

Start:
    fake_file_server.py [--host 127.0.0.1] [--port 0] [--control-port 0]
                        [--tls-cert CERT.pem --tls-key KEY.pem] [--port-file FILE]

The main listener speaks HTTPS when --tls-cert/--tls-key are given, plain HTTP otherwise. The
control listener always speaks plain HTTP. When both are ready the program prints one line on
standard output (and writes it to --port-file when given, atomically):
    PORT <main port> CONTROL <control port>
It runs until it is terminated (SIGTERM/SIGINT).

Control API, under the prefix /__fake__/ on both listeners (never recorded):
    GET  /__fake__/health          -> 200 "ok"
    POST /__fake__/routes          body: one route (JSON, below); replaces a route with the same
                                   method and path -> {"ok": true}
    POST /__fake__/reset           forgets every route and every recorded request
    POST /__fake__/clear-requests  forgets the recorded requests only
    GET  /__fake__/requests        -> {"requests": [record, ...]} in arrival order
    POST /__fake__/files           body: {"path": "/docs/a.txt", "content": text | "content_b64":
                                   base64, "api": "api"}: stores a file (see File store)
    GET  /__fake__/files           -> {"files": {path: file state, ...}}
    POST /__fake__/listener        body: {"accept": false}: the main listener closes its socket
                                   and every open connection, so connections are refused;
                                   {"accept": true} listens again on the same port

Route (JSON object):
    "method"     "GET", "POST", "CONNECT", ... or "*" for any method (default "*")
    "path"       the path to match. Without "?" it matches the request path with its query
                 removed; with "?" it matches the whole request target. Exact routes win over
                 "*" routes.
    "responses"  optional list of answers served in turn, the last one repeating; without it the
                 route object itself is the one answer.
    "body_contains"  optional text: the route matches only requests whose body (as UTF-8 text)
                 contains it. Routes that differ only in it are distinct; for one method and
                 path, a matching "body_contains" route wins over the route without one.
Answer fields (all optional):
    "status"        status code (default 200); "reason" its phrase
    "headers"       [[name, value], ...] sent exactly as given, in order (a name may carry a
                    trailing space to test odd header lines)
    "body"          text body (UTF-8); "body_b64" base64 bytes; "body_file" a file streamed
                    from disk; "body_size" N bytes generated from "body_pattern" (default
                    "0123456789abcdef"): byte i is pattern[i % len(pattern)], streamed, never
                    held whole in memory
    "gzip"          true: the body is gzip-encoded and "Content-Encoding: gzip" is sent
    "content_length" false: no Content-Length; the connection is closed after the body
    "delay"         seconds to wait before the status line
    "redirects"     N: the first N requests of a chain get 302 with Location
                    <path>?__hop=<k> (k = 1..N); the request with __hop=N gets the answer.
    "redirect_to"   answer 302 with this Location (a path or an absolute URL)
    "chunk_delay"   seconds to wait after each body chunk of 64 KiB (a slow transfer)
    "drop"          true: close the connection without answering
    "drop_after"    N: send the headers (Content-Length of the whole body) and N body bytes,
                    then close the connection
    "reset"         true: close the connection with a TCP reset, without answering
    "pass"          true: no scripted answer; the request goes on to the file store (so
                    "responses" can fail the first calls and then let them through)
Unmatched requests go to the file store when they name a stored file; others get 404 with
the body "no route".

File store: a file put with POST /__fake__/files is served like a file server does:
    GET  /<api>/v1/fs-content<path>  the stored bytes (200)
    POST /<api>/v1/fs-content<path>  the body becomes the stored bytes (200, {})
    POST /<api>/v1/fs<path>          JSON {"action": "lock" | "unlock", "lock_timeout": n,
                                     "lock_token": t}. lock: when the file is not locked, or
                                     t is its current token, 200 {"lock_token": <token>} (a new
                                     token "fake-lock-<n>" for a first lock, the same token for
                                     a renewal); otherwise 423. unlock: t is the current token
                                     -> 200 and the file is unlocked; otherwise 409.
The path is matched after percent-decoding. File state: "content_b64", "size", "sha224",
"lock_token" (current, or null), "events": one per call, in order, each {"action": "download" |
"upload" | "lock" | "unlock", "status": the answer's status, "time", and for lock and unlock
"request": the JSON body as received, "lock_token": the token handed out (lock), for uploads
"size" and "sha224" of the bytes received}.

Record (JSON object):
    "method", "target" (path with query), "path" (without query), "query",
    "version" ("HTTP/1.1"), "headers" [[name, value], ...] as received,
    "body_size", "body_sha224" (hex), "body" (text, when the body is UTF-8 and at most 1 MiB,
    else null), "body_b64" (when at most 1 MiB, else null), "time" (seconds since the epoch),
    "tls" (whether it came over TLS), "listener" ("main" or "control")
Large request bodies are hashed while read and never kept whole in memory.
"""

import argparse
import base64
import gzip
import hashlib
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import struct
import ssl
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/__fake__/"
KEEP_BODY_LIMIT = 1024 * 1024
CHUNK = 64 * 1024
DEFAULT_PATTERN = "0123456789abcdef"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}      # (method, path, body_contains) -> {"route": dict, "served": int}
        self.requests = []
        self.files = {}       # decoded path -> file state
        self.lock_counter = 0

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()
            self.files.clear()

    # ---- file store
    def put_file(self, spec):
        data = base64.b64decode(spec["content_b64"]) if "content_b64" in spec else \
            str(spec.get("content", "")).encode("utf-8")
        with self.lock:
            self.files[spec["path"]] = {"api": spec.get("api", "api"), "content": data, "lock_token": None,
                                        "events": []}

    def file_for(self, kind, path):
        """The stored file that a request path names, as (path, state), or None. `kind` is
        "fs-content" or "fs"."""
        decoded = urllib.parse.unquote(path)
        with self.lock:
            for name, f in self.files.items():
                if decoded == "/%s/v1/%s%s" % (f["api"], kind, name):
                    return name, f
        return None

    def files_snapshot(self):
        with self.lock:
            out = {}
            for name, f in self.files.items():
                out[name] = {"content_b64": base64.b64encode(f["content"]).decode("ascii"),
                             "size": len(f["content"]), "sha224": hashlib.sha224(f["content"]).hexdigest(),
                             "lock_token": f["lock_token"], "events": list(f["events"])}
            return out

    def add_route(self, route):
        method = str(route.get("method", "*")).upper()
        path = route["path"]
        contains = str(route.get("body_contains") or "")
        with self.lock:
            self.routes[(method, path, contains)] = {"route": route, "served": 0}

    def _entry(self, method, path, body_text):
        # Caller holds the lock. A route whose body text matches, else the plain route.
        for (m, p, contains), entry in self.routes.items():
            if m == method and p == path and contains and body_text is not None and contains in body_text:
                return entry
        return self.routes.get((method, path, ""))

    def find(self, method, target, path, body_text=None):
        with self.lock:
            for m, p in ((method, target), (method, path), ("*", target), ("*", path)):
                entry = self._entry(m, p, body_text)
                if entry is not None:
                    route = entry["route"]
                    answers = route.get("responses")
                    if answers:
                        answer = answers[min(entry["served"], len(answers) - 1)]
                    else:
                        answer = route
                    entry["served"] += 1
                    return answer
        return None

    def record(self, rec):
        with self.lock:
            self.requests.append(rec)

    def snapshot(self):
        with self.lock:
            return list(self.requests)


STATE = State()


def generated_chunks(size, pattern):
    pat = pattern.encode("utf-8") or DEFAULT_PATTERN.encode()
    reps = (CHUNK + len(pat) - 1) // len(pat) + 1
    block = pat * reps
    sent = 0
    while sent < size:
        offset = sent % len(pat)
        n = min(CHUNK, size - sent)
        yield block[offset:offset + n]
        sent += n


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeFileServer/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # quiet
        pass

    # ----------------------------------------------------------------- request body
    def read_body(self, keep_limit=KEEP_BODY_LIMIT):
        """Reads the request body; returns (size, sha224 hex, kept bytes or None)."""
        digest = hashlib.sha224()
        kept = bytearray()
        size = 0
        keep = True

        def take(data):
            nonlocal size, keep
            size += len(data)
            digest.update(data)
            if keep:
                if keep_limit is None or len(kept) + len(data) <= keep_limit:
                    kept.extend(data)
                else:
                    keep = False
                    kept.clear()

        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while True:  # trailers
                        t = self.rfile.readline()
                        if not t or t in (b"\r\n", b"\n"):
                            break
                    break
                remaining = n
                while remaining:
                    data = self.rfile.read(min(CHUNK, remaining))
                    if not data:
                        break
                    take(data)
                    remaining -= len(data)
                self.rfile.readline()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            remaining = length
            while remaining > 0:
                data = self.rfile.read(min(CHUNK, remaining))
                if not data:
                    break
                take(data)
                remaining -= len(data)
        return size, digest.hexdigest(), (bytes(kept) if keep else None)

    # ----------------------------------------------------------------- dispatch
    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def dispatch(self):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path if not self.command == "CONNECT" else self.path
        if path.startswith(CONTROL_PREFIX):
            self.control(path[len(CONTROL_PREFIX):])
            return
        store_upload = self.command == "POST" and STATE.file_for("fs-content", path) is not None
        size, sha, whole = self.read_body(None if store_upload else KEEP_BODY_LIMIT)
        kept = whole if whole is None or len(whole) <= KEEP_BODY_LIMIT else None
        rec = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": parsed.query if self.command != "CONNECT" else "",
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_size": size,
            "body_sha224": sha,
            "body": None,
            "body_b64": None,
            "time": time.time(),
            "tls": isinstance(self.connection, ssl.SSLSocket),
            "listener": self.server.listener_name,
        }
        if kept is not None:
            rec["body_b64"] = base64.b64encode(kept).decode("ascii")
            try:
                rec["body"] = kept.decode("utf-8")
            except UnicodeDecodeError:
                rec["body"] = None
        STATE.record(rec)
        answer = STATE.find(self.command, self.path, path, rec["body"])
        if answer is not None and answer.get("pass"):
            answer = None
        if answer is None and self.command == "CONNECT":
            self.tunnel()
            return
        if answer is None:
            if not self.serve_file(path, whole):
                self.send_simple(404, b"no route")
            return
        self.answer(answer, parsed)

    # ----------------------------------------------------------------- file store
    def serve_file(self, path, body):
        """Answers a request for a stored file; False when the path names none."""
        content = STATE.file_for("fs-content", path)
        if content is not None and self.command in ("GET", "POST"):
            name, f = content
            with STATE.lock:
                if self.command == "GET":
                    data = f["content"]
                    f["events"].append({"action": "download", "status": 200, "time": time.time()})
                else:
                    data = None
                    f["content"] = body or b""
                    f["events"].append({"action": "upload", "status": 200, "time": time.time(),
                                        "size": len(f["content"]),
                                        "sha224": hashlib.sha224(f["content"]).hexdigest()})
            if data is None:
                self.send_json({})
            else:
                self.send_simple(200, data, "application/octet-stream")
            return True
        lock = STATE.file_for("fs", path)
        if lock is not None and self.command == "POST":
            name, f = lock
            try:
                request = json.loads((body or b"").decode("utf-8"))
                action = request.get("action")
                token = request.get("lock_token")
            except (ValueError, AttributeError):
                request, action, token = None, None, None
            with STATE.lock:
                event = {"action": action, "request": request, "time": time.time()}
                if action == "lock" and (f["lock_token"] is None or token == f["lock_token"]):
                    if f["lock_token"] is None:
                        STATE.lock_counter += 1
                        f["lock_token"] = "fake-lock-%d" % STATE.lock_counter
                    status, answer = 200, {"lock_token": f["lock_token"]}
                    event["lock_token"] = f["lock_token"]
                elif action == "lock":
                    status, answer = 423, {"error": "locked"}
                elif action == "unlock" and f["lock_token"] is not None and token == f["lock_token"]:
                    f["lock_token"] = None
                    status, answer = 200, {}
                elif action == "unlock":
                    status, answer = 409, {"error": "not the lock holder"}
                else:
                    status, answer = 400, {"error": "bad action"}
                event["status"] = status
                f["events"].append(event)
            self.send_response(status)
            data = json.dumps(answer).encode("utf-8")
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return True
        return False

    # ----------------------------------------------------------------- control API
    def control(self, what):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            if what == "health":
                self.send_simple(200, b"ok", "text/plain")
            elif what == "routes" and self.command == "POST":
                STATE.add_route(json.loads(raw.decode("utf-8")))
                self.send_json({"ok": True})
            elif what == "reset" and self.command == "POST":
                STATE.reset()
                self.send_json({"ok": True})
            elif what == "clear-requests" and self.command == "POST":
                with STATE.lock:
                    STATE.requests.clear()
                self.send_json({"ok": True})
            elif what == "requests":
                self.send_json({"requests": STATE.snapshot()})
            elif what == "files" and self.command == "POST":
                STATE.put_file(json.loads(raw.decode("utf-8")))
                self.send_json({"ok": True})
            elif what == "files":
                self.send_json({"files": STATE.files_snapshot()})
            elif what == "listener" and self.command == "POST":
                LISTENER.set_accept(bool(json.loads(raw.decode("utf-8")).get("accept", True)))
                self.send_json({"ok": True})
            else:
                self.send_simple(404, b"unknown control call")
        except Exception as ex:  # a bad script is the test's fault: say why
            self.send_simple(400, ("bad control call: %r" % (ex,)).encode("utf-8"))

    def send_json(self, value):
        self.send_simple(200, json.dumps(value).encode("utf-8"), "application/json")

    def send_simple(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # ----------------------------------------------------------------- scripted answers
    def body_source(self, answer):
        """Returns (length or None, iterator of byte chunks)."""
        if "body_file" in answer:
            name = answer["body_file"]
            length = os.path.getsize(name)

            def chunks():
                with open(name, "rb") as f:
                    while True:
                        data = f.read(CHUNK)
                        if not data:
                            return
                        yield data
            return length, chunks()
        if "body_size" in answer:
            size = int(answer["body_size"])
            return size, generated_chunks(size, answer.get("body_pattern", DEFAULT_PATTERN))
        if "body_b64" in answer:
            data = base64.b64decode(answer["body_b64"])
        else:
            data = str(answer.get("body", "")).encode("utf-8")
        return len(data), iter([data] if data else [])

    def answer(self, answer, parsed):
        delay = float(answer.get("delay", 0) or 0)
        if delay > 0:
            time.sleep(delay)
        if answer.get("drop"):
            self.drop()
            return
        if answer.get("reset"):
            self.close_connection = True
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            except OSError:
                pass
            return
        redirects = int(answer.get("redirects", 0) or 0)
        if redirects:
            query = urllib.parse.parse_qs(parsed.query)
            hop = int(query.get("__hop", ["0"])[0])
            if hop < redirects:
                self.send_response(302)
                self.send_header("Location", "%s?__hop=%d" % (parsed.path, hop + 1))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if "redirect_to" in answer:
            self.send_response(int(answer.get("status", 302)))
            self.send_header("Location", answer["redirect_to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        length, chunks = self.body_source(answer)
        if answer.get("gzip"):
            data = gzip.compress(b"".join(chunks))
            length, chunks = len(data), iter([data])
        status = int(answer.get("status", 200))
        self.send_response_only(status, answer.get("reason"))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        with_length = answer.get("content_length", True) is not False
        if with_length:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        drop_after = answer.get("drop_after")
        chunk_delay = float(answer.get("chunk_delay", 0) or 0)
        sent = 0
        for data in chunks:
            if chunk_delay > 0 and sent:
                self.wfile.flush()
                time.sleep(chunk_delay)
            if drop_after is not None and sent + len(data) >= int(drop_after):
                self.wfile.write(data[: int(drop_after) - sent])
                self.wfile.flush()
                self.drop()
                return
            self.wfile.write(data)
            sent += len(data)
        if drop_after is not None:
            self.drop()

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ----------------------------------------------------------------- CONNECT tunnel
    def tunnel(self):
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        except (OSError, ValueError):
            self.send_simple(502, b"cannot reach target")
            self.close_connection = True
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        client = self.connection
        upstream.settimeout(None)
        client.settimeout(None)
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 60)
                if not readable:
                    break
                done = False
                for s in readable:
                    data = s.recv(CHUNK)
                    if not data:
                        done = True
                        break
                    (upstream if s is client else client).sendall(data)
                if done:
                    break
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, listener_name, tls_context=None):
        self.listener_name = listener_name
        self.tls_context = tls_context
        self.open_connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(address, Handler)

    def process_request_thread(self, request, client_address):
        with self.connections_lock:
            self.open_connections.add(request)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.connections_lock:
                self.open_connections.discard(request)

    def close_connections(self):
        with self.connections_lock:
            conns = list(self.open_connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused the handshake (an untrusted certificate, say)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


class Listener:
    """The main listener, which the control API can close and open again on the same port."""

    def __init__(self):
        self.lock = threading.Lock()
        self.server = None
        self.address = None
        self.context = None

    def open(self, address, context):
        self.address, self.context = address, context
        self.server = Server(address, "main", context)
        self.address = self.server.server_address
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self.server

    def set_accept(self, accept):
        with self.lock:
            if not accept and self.server is not None:
                self.server.shutdown()
                self.server.server_close()
                self.server.close_connections()
                self.server = None
            elif accept and self.server is None:
                self.open(self.address, self.context)


LISTENER = Listener()


def announce(line, port_file=None):
    """Prints the ports line on standard output and writes it to port_file (atomically)."""
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line)
        os.replace(tmp, port_file)
    sys.stdout.write(line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description="Fake file server for the tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--port-file")
    args = parser.parse_args()

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    main_server = LISTENER.open((args.host, args.port), context)
    control_server = Server((args.host, args.control_port), "control")
    threading.Thread(target=control_server.serve_forever, daemon=True).start()

    announce("PORT %d CONTROL %d\n" % (main_server.server_address[1], control_server.server_address[1]),
             args.port_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(3600):
        pass


if __name__ == "__main__":
    main()
