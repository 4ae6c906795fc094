#!/usr/bin/env python3
"""The same frames across a real link without the media library, for the
figures beside it: the anchor (each frame cut into packets of 1200 bytes and
sent straight over UDP; a frame counts when all its packets arrived) and SRT
in live mode (srt-live-transmit on both sides). Frame latency is measured on
the monotonic clock, which every network namespace of the machine shares.

  link_peers.py anchor|srt --sizes FILE --seconds N --peer-ns NS --peer-addr ADDR [--latency MS]
                [--at SECONDS=COMMAND]... [--squeeze AT,SECONDS]

Runs in the sending namespace and starts the receiving side in --peer-ns.
Prints one line: "<kind>: frames complete C/S; latency p50 X p95 Y ms; after
the first 2 s p95 Z ms". --at runs COMMAND with /bin/sh when frame SECONDS x 30
is due (the run fails when it fails); with --squeeze (the link narrows at AT
for SECONDS) two more lines: the p95 of the frames sent in the 5 s before AT
(from 2 s) and from 5 s after the link returns, and the p50/p95 of each second from 2 s
before the squeeze. Exits 1 when no frame came through or a command failed,
2 on bad usage.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time

FPS = 30
ANCHOR_ROOM = 1200
SRT_MESSAGE = 1316
HEADER = struct.Struct("<IIIQ")  # frame, index, count, sent (µs)


def now_us():
    return time.monotonic_ns() // 1000


def percentile(values, p):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def receive(sock, frames, until_us, start_us):
    """Frame latencies (sent-relative start in s, ms) of the complete frames."""
    pieces = {}
    done = []
    sock.settimeout(0.05)
    while now_us() < until_us:
        try:
            data = sock.recv(4096)
        except socket.timeout:
            continue
        if len(data) < HEADER.size:
            continue
        f, _, count, sent = HEADER.unpack_from(data)
        if f >= frames:
            continue
        pieces[f] = pieces.get(f, 0) + 1
        if pieces[f] == count:
            done.append(((sent - start_us) / 1e6, (now_us() - sent) / 1000.0))
    return done


def send(sock, to, sizes, room, start_us, at=()):
    """Sends the frames on time; runs each command of `at` (frame, command)
    when its frame is due. Returns the commands' processes."""
    at = sorted(at, key=lambda a: a[0])
    running = []
    for f, size in enumerate(sizes):
        due = start_us + f * 1000000 // FPS
        wait = due - now_us()
        if wait > 0:
            time.sleep(wait / 1e6)
        while at and at[0][0] <= f:
            running.append((subprocess.Popen(["/bin/sh", "-c", at[0][1]], stdout=sys.stderr), at[0][1]))
            at.pop(0)
        body = room - HEADER.size
        count = max(1, (size + body - 1) // body)
        sent = now_us()
        for i in range(count):
            n = min(body, size - i * body) if size > 0 else 0
            sock.sendto(HEADER.pack(f, i, count, sent) + bytes(max(0, n)), to)
    return running, at


def serve(args):
    """The receiving side: reads until the end and prints the latencies."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((args.bind, args.port))
    print("ready", flush=True)
    done = receive(sock, args.frames, args.until, args.start)
    for at, ms in done:
        print("%.4f %.3f" % (at, ms))


def free_port(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=["anchor", "srt", "serve"])
    ap.add_argument("--sizes")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--peer-ns")
    ap.add_argument("--peer-addr")
    ap.add_argument("--latency", type=int, default=160)
    ap.add_argument("--at", action="append", default=[])
    ap.add_argument("--squeeze")
    # the receiving side's own arguments
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--frames", type=int, default=0)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--until", type=int, default=0)
    args = ap.parse_args()
    if args.kind == "serve":
        serve(args)
        return 0
    if not (args.sizes and args.peer_ns and args.peer_addr) or args.seconds <= 0:
        print("link_peers.py: --sizes, --seconds, --peer-ns and --peer-addr are needed", file=sys.stderr)
        return 2
    at = []
    for item in args.at:
        t, eq, cmd = item.partition("=")
        try:
            t = float(t)
        except ValueError:
            t = -1
        if not eq or not cmd or t < 0:
            print("link_peers.py: --at: SECONDS=COMMAND: %s" % item, file=sys.stderr)
            return 2
        at.append((int(t * FPS + 0.5), cmd))
    squeeze = None
    if args.squeeze:
        try:
            squeeze = tuple(float(x) for x in args.squeeze.split(","))
        except ValueError:
            squeeze = ()
        if len(squeeze) != 2 or squeeze[0] < 2 or squeeze[1] <= 0:
            print("link_peers.py: --squeeze: AT,SECONDS with AT from 2 s on: %s" % args.squeeze, file=sys.stderr)
            return 2
    with open(args.sizes) as f:
        clip = [int(line) for line in f if line.strip()]
    if not clip:
        print("link_peers.py: no frame sizes in %s" % args.sizes, file=sys.stderr)
        return 2
    frames = args.seconds * FPS
    sizes = [clip[i % len(clip)] for i in range(frames)]
    start = now_us() + 1500000  # SRT's handshake first
    until = start + args.seconds * 1000000 + 2000000
    me = os.path.abspath(__file__)
    helpers = []
    if args.kind == "anchor":
        port = 47000 + os.getpid() % 1000
        listen = ["--bind", args.peer_addr, "--port", str(port)]
        to = (args.peer_addr, port)
        room = ANCHOR_ROOM
    else:
        # The receiving srt-live-transmit hands the messages to the reader on
        # the peer's loopback; the sending one reads them from ours.
        srt_port = 46000 + os.getpid() % 1000
        out_port = srt_port + 1000
        in_port = free_port("127.0.0.1")
        latency = "latency=%d" % args.latency
        helpers.append(subprocess.Popen(
            ["ip", "netns", "exec", args.peer_ns, "srt-live-transmit", "-q",
             "srt://:%d?mode=listener&%s" % (srt_port, latency), "udp://127.0.0.1:%d" % out_port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        listen = ["--bind", "127.0.0.1", "--port", str(out_port)]
        to = ("127.0.0.1", in_port)
        room = SRT_MESSAGE
    reader = subprocess.Popen(
        ["ip", "netns", "exec", args.peer_ns, sys.executable, me, "serve", "--frames", str(frames),
         "--start", str(start), "--until", str(until)] + listen,
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    if reader.stdout.readline().strip() != "ready":
        print("link_peers.py: the receiving side did not start", file=sys.stderr)
        return 1
    if args.kind == "srt":
        time.sleep(0.3)
        helpers.append(subprocess.Popen(
            ["srt-live-transmit", "-q", "udp://127.0.0.1:%d" % to[1],
             "srt://%s:%d?mode=caller&%s" % (args.peer_addr, srt_port, latency)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    running, late = send(sock, to, sizes, room, start, at)
    failed = False
    for proc, cmd in running:
        if proc.wait() != 0:
            print("link_peers.py: --at: %s failed" % cmd, file=sys.stderr)
            failed = True
    for _, cmd in late:
        print("link_peers.py: --at: %s was due after the last frame" % cmd, file=sys.stderr)
        failed = True
    out, _ = reader.communicate(timeout=args.seconds + 30)
    for h in helpers:
        h.terminate()
        h.wait()
    done = [tuple(map(float, line.split())) for line in out.splitlines() if line.strip()]
    lat = [ms for _, ms in done]
    after = [ms for at, ms in done if at >= 2.0]
    print("%s: frames complete %d/%d; latency p50 %.1f p95 %.1f ms; after the first 2 s p95 %.1f ms" %
          (args.kind, len(done), frames, percentile(lat, 0.5), percentile(lat, 0.95), percentile(after, 0.95)))
    if squeeze:
        at_s, length = squeeze
        before = [ms for t, ms in done if max(2.0, at_s - 5.0) <= t < at_s]
        later = [ms for t, ms in done if t >= at_s + length + 5.0]
        print("%s around the squeeze: p95 %.1f ms in the 5 s before it, %.1f ms from 5 s after it" %
              (args.kind, percentile(before, 0.95), percentile(later, 0.95)))
        per = {}
        for t, ms in done:
            per.setdefault(int(t), []).append(ms)
        cells = []
        for s in range(max(0, int(at_s) - 2), args.seconds):
            v = per.get(s)
            cells.append("%d:%.0f/%.0f" % (s, percentile(v, 0.5), percentile(v, 0.95)) if v else "%d:-" % s)
        print("%s latency per second from 2 s before the squeeze (s:p50/p95 ms): %s" % (args.kind, " ".join(cells)))
    return 0 if done and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
