#!/usr/bin/env python3
"""A small DNS responder for tests: answers A queries over UDP for the names it
is given, on the address and port given (port 0: an ephemeral one), and prints
"PORT <n>" once it listens. Unknown names get NXDOMAIN; other query types of
a known name get an empty answer.

  dnsresponder.py --addr 127.0.0.1 --port 0 --name host.example=10.0.0.1,10.0.0.2 [--log FILE]
"""
import argparse
import socket
import struct
import sys


def parse_name(msg, off):
    labels = []
    while True:
        if off >= len(msg):
            raise ValueError("name past the end")
        n = msg[off]
        if n == 0:
            return ".".join(labels), off + 1
        if n & 0xC0:
            raise ValueError("compressed question name")
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n


def answer(msg, records):
    if len(msg) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qd != 1:
        return None
    name, off = parse_name(msg, 12)
    if off + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[off:off + 4])
    question = msg[12:off + 4]
    addrs = records.get(name.lower().rstrip("."))
    rcode = 0 if addrs is not None else 3
    body = b""
    count = 0
    if addrs and qtype in (1, 255) and qclass == 1:
        for a in addrs:
            body += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(a)
            count += 1
    rflags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    return struct.pack("!HHHHHH", qid, rflags, 1, count, 0, 0) + question + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--name", action="append", default=[], help="name=addr[,addr...]")
    ap.add_argument("--log", help="append one line per query: name and type")
    args = ap.parse_args()
    records = {}
    for item in args.name:
        name, _, addrs = item.partition("=")
        records[name.lower().rstrip(".")] = [a for a in addrs.split(",") if a]
    family = socket.AF_INET6 if ":" in args.addr else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.addr, args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    log = open(args.log, "a", buffering=1) if args.log else None
    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            reply = answer(msg, records)
        except ValueError:
            reply = None
        if log:
            try:
                name, off = parse_name(msg, 12)
                log.write("%s %d\n" % (name, struct.unpack("!H", msg[off:off + 2])[0]))
            except (ValueError, struct.error):
                log.write("? 0\n")
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
