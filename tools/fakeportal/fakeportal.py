#!/usr/bin/env python3
"""A scripted HTTP(S) server for tests: canned answers by method and path, and a
record of every request. Listens on 127.0.0.1 with an ephemeral port and prints
"PORT <n>" once it is ready.

  fakeportal.py --routes routes.json --record requests.jsonl [--cert c.pem --key k.pem]

routes.json maps "METHOD /path" (no query) to an answer:
  {"status": 200, "headers": {...}, "body": "text" | "body_file": "path",
   "short": n}   # announce n bytes more than are sent, then close
The routes file is read again for every request, so a test may change it.
"""
import argparse
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps(rec) + "\n")
        try:
            with open(self.server.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        key = self.command + " " + urlsplit(self.path).path
        route = routes.get(key)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                data = f.read()
        else:
            data = route.get("body", "").encode("utf-8")
        short = int(route.get("short", 0))
        self.send_response(int(route.get("status", 200)))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data) + short))
        if short:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if short:
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
