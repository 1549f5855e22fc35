#!/usr/bin/env python3
"""Starts fake file servers (fake_file_server.py) for tests that cannot start a Linux process
themselves: the Windows test executables running under Wine, whose sockets are the host's.

Start:
    fake_server_launcher.py [--port-file FILE] [--parent PID]

Listens on 127.0.0.1 on an ephemeral port and prints "LAUNCHER <port>" on standard output
(and writes it to --port-file, atomically). It runs until it is terminated (SIGTERM/SIGINT)
or the process --parent has ended; then every fake it started is stopped.

One connection = one fake. The client sends one line of JSON:
    {"tls_cert": "/linux/path/cert.pem", "tls_key": "/linux/path/key.pem"}   (both optional)
The launcher starts a fresh fake on 127.0.0.1 with ephemeral ports and answers with the fake's
own line "PORT <main> CONTROL <control>" (or "ERROR <why>"). The fake is stopped when the
client sends "STOP" or closes the connection; after "STOP" the launcher answers "STOPPED" once
the fake has exited.
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading

from fake_file_server import announce

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_file_server.py")
START_TIMEOUT = 20
MAX_LINE = 64 * 1024

children = set()
children_lock = threading.Lock()


def stop_child(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    with children_lock:
        children.discard(proc)


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_LINE:
            return None
    return data.decode("utf-8", "replace").strip()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        line = read_line(conn)
        if line is None:
            return
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("not an object")
        except ValueError as e:
            conn.sendall(("ERROR bad request: %s\n" % e).encode())
            return
        args = [sys.executable, FAKE, "--host", "127.0.0.1", "--port", "0", "--control-port", "0"]
        cert, key = request.get("tls_cert"), request.get("tls_key")
        if cert and key:
            args += ["--tls-cert", str(cert), "--tls-key", str(key)]
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        with children_lock:
            children.add(proc)
        try:
            timer = threading.Timer(START_TIMEOUT, proc.kill)
            timer.start()
            first = proc.stdout.readline().decode("utf-8", "replace").strip()
            timer.cancel()
            if not first.startswith("PORT "):
                conn.sendall(("ERROR the fake did not start: %r\n" % first).encode())
                return
            conn.sendall((first + "\n").encode())
            command = read_line(conn)  # "STOP", or None when the client went away
            stop_child(proc)
            if command == "STOP":
                conn.sendall(b"STOPPED\n")
        finally:
            stop_child(proc)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser(description="Starts fake file servers on request")
    parser.add_argument("--port-file")
    parser.add_argument("--parent", type=int)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    announce("LAUNCHER %d\n" % server.server_address[1], args.port_file)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())

    while not done.wait(1):
        if args.parent and not os.path.exists("/proc/%d" % args.parent):
            break
    server.shutdown()
    with children_lock:
        left = list(children)
    for proc in left:
        stop_child(proc)


if __name__ == "__main__":
    main()
