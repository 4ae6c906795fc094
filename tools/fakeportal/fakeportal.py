#!/usr/bin/env python3
"""A scripted HTTP(S) server for tests: canned answers by method and path, and a
record of every request. Listens on 127.0.0.1 (or --host, any loopback address)
on an ephemeral port (or --port) and prints "PORT <n>" once it is ready.

  fakeportal.py --routes routes.json --record requests.jsonl [--cert c.pem --key k.pem]
                [--host ADDR] [--port N]

routes.json maps "METHOD /path" (no query) to an answer:
  {"status": 200, "headers": {...}, "body": "text" | "body_file": "path",
   "short": n,        # announce n bytes more than are sent, then close
   "delay": s,        # wait s seconds (a float) before answering
   "trickle": [n, s], # send the body n bytes at a time, s seconds apart
   "chunked": n,      # send the body with chunked transfer coding, n bytes a chunk
   "junk": n}         # a body of n bytes made while it is sent (with or without
                      # "chunked"); a line {"method": "SENT", "path", "bytes"} then
                      # records how many bytes went out before the peer stopped reading
or to a list of such answers, taken in turn; the last one repeats.
The routes file is read again for every request, so a test may change it.
Each record holds method, path, headers, body, peer (the client's address) and
raw_head: the request line and header lines as received, line endings kept.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

lock = threading.Lock()
taken = {}  # route key -> (the list, how many of its answers were given)


class RecordingReader:
    """Wraps the request stream and keeps what the head's readline calls saw."""

    def __init__(self, raw):
        self.raw = raw
        self.head = bytearray()

    def readline(self, *args):
        line = self.raw.readline(*args)
        self.head += line
        return line

    def read(self, *args):
        return self.raw.read(*args)

    def close(self):
        self.raw.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle_one_request(self):
        self.rfile.head = bytearray()
        super().handle_one_request()

    def pick_route(self, key):
        try:
            with open(self.server.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(key)
        if isinstance(route, list):
            text = json.dumps(route)
            with lock:
                # A changed list starts again from its first answer.
                seen, n = taken.get(key, (text, 0))
                n = n if seen == text else 0
                taken[key] = (text, n + 1)
            route = route[min(n, len(route) - 1)] if route else None
        return route if route is not None else {"status": 404, "body": "not found"}

    def handle_any(self):
        raw_head = bytes(self.rfile.head).decode("latin-1")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "peer": self.client_address[0],
            "raw_head": raw_head,
        }
        with lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps(rec) + "\n")
        route = self.pick_route(self.command + " " + urlsplit(self.path).path)
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        short = int(route.get("short", 0))
        if "junk" in route:
            self.send_junk(int(route["junk"]), int(route.get("chunked", 0)), int(route.get("status", 200)))
            return
        if "body_file" in route:
            size = os.path.getsize(route["body_file"])
            source = open(route["body_file"], "rb")
        else:
            data = route.get("body", "").encode("utf-8")
            size = len(data)
            source = None
        self.send_response(int(route.get("status", 200)))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if route.get("chunked") and source is None:
            self.send_chunked(data, int(route["chunked"]))
            return
        self.send_header("Content-Length", str(size + short))
        if short:
            self.send_header("Connection", "close")
        self.end_headers()
        step, pause = route.get("trickle", [1 << 20, 0])
        try:
            if source is None:
                for at in range(0, size, int(step)):
                    self.wfile.write(data[at:at + int(step)])
                    self.wfile.flush()
                    if pause:
                        time.sleep(float(pause))
            else:
                with source:
                    while True:
                        chunk = source.read(int(step))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        if pause:
                            self.wfile.flush()
                            time.sleep(float(pause))
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
            return
        if short:
            self.close_connection = True

    def send_junk(self, size, chunked, status):
        self.send_response(status)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        piece, sent = b"j" * (1 << 16), 0
        try:
            while sent < size:
                n = min(len(piece), size - sent)
                self.wfile.write((b"%x\r\n" % n + piece[:n] + b"\r\n") if chunked else piece[:n])
                sent += n
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        with lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps({"method": "SENT", "path": urlsplit(self.path).path, "bytes": sent}) + "\n")

    def send_chunked(self, data, step):
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for at in range(0, len(data), step):
                piece = data[at:at + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    ThreadingHTTPServer.allow_reuse_address = True
    srv = ThreadingHTTPServer((a.host, a.port), Handler)
    srv.daemon_threads = True
    srv.routes = a.routes
    srv.record = a.record
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    # Ends with its parent: the test that started it closes our standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
