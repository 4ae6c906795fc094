#!/usr/bin/env bash
# The comparison for the QUIC kit's bulk benchmark: the Debian ngtcp2
# example server and client (packages ngtcp2-server, ngtcp2-client) move one
# 100 MB file over UDP 127.0.0.1; prints wall time, rate and the CPU time
# (user+system) of both processes, as bench_lsquic_kit's bulk rows do.
#
#   bench/lsquic_kit/ngtcp2_compare.sh [runs] [MB]
#   KIT_BENCH=build/bench/bench_lsquic_kit bench/lsquic_kit/ngtcp2_compare.sh 5
#
# Each setting runs `runs` times (default 3): the examples' defaults (path
# MTU discovery, GSO), then 1200-byte packets without MTU discovery, as
# the kit sends them.  A first, untimed run per setting saves the download
# and checks its size; the timed runs discard the body, as the kit's bulk
# client keeps nothing either.  Everything lives in a temporary folder.
# With KIT_BENCH set, every round also runs that program's bulk rows, so
# that both see the same load on a shared machine.
set -euo pipefail

RUNS=${1:-3}
MB=${2:-100}
SERVER=${NGTCP2_SERVER:-/usr/sbin/gtlsserver}
CLIENT=${NGTCP2_CLIENT:-/usr/bin/gtlsclient}
for exe in "$SERVER" "$CLIENT" openssl python3; do
    if ! command -v "$exe" >/dev/null; then
        echo "ngtcp2_compare: $exe is missing (scripts/install-deps installs it)" >&2
        exit 1
    fi
done

TMP=$(mktemp -d)
SERVER_PID=
cleanup() {
    if [[ -n "$SERVER_PID" ]]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/htdocs" "$TMP/dl"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=localhost -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
BYTES=$((MB * 1000000))
head -c "$BYTES" /dev/urandom > "$TMP/htdocs/file"

free_udp_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# user+system seconds of a running process
proc_cpu() {
    local tck
    tck=$(getconf CLK_TCK)
    awk -v t="$tck" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"
}

# Runs the client; prints "status wall_seconds cpu_seconds".
run_timed() {
    python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t0 = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.returncode, wall, ru.ru_utime + ru.ru_stime)
EOF
}

# one_run LABEL check|time [options for both programs]
one_run() {
    local label=$1 mode=$2; shift 2
    local extra=("$@")
    local port
    port=$(free_udp_port)
    "$SERVER" -q "${extra[@]}" -d "$TMP/htdocs" 127.0.0.1 "$port" \
        "$TMP/key.pem" "$TMP/cert.pem" >/dev/null 2>&1 &
    SERVER_PID=$!
    # ready once 127.0.0.1:port is bound
    local hexport
    hexport=$(printf '0100007F:%04X' "$port")
    for _ in $(seq 50); do
        grep -q " $hexport " /proc/net/udp && break
        sleep 0.1
    done
    local s0
    s0=$(proc_cpu "$SERVER_PID")
    rm -f "$TMP/dl/file"
    local sink=(--no-http-dump)
    [[ $mode == check ]] && sink=(--download="$TMP/dl")
    read -r status wall ccpu < <(run_timed "$CLIENT" -q "${extra[@]}" "${sink[@]}" \
        --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/file")
    local s1
    s1=$(proc_cpu "$SERVER_PID")
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
    if [[ "$status" != 0 ]]; then
        echo "ngtcp2_compare: $label: client exit status $status" >&2
        return 1
    fi
    if [[ $mode == check ]]; then
        if ! cmp -s "$TMP/dl/file" "$TMP/htdocs/file"; then
            echo "ngtcp2_compare: $label: the download differs from the file" >&2
            return 1
        fi
        return 0
    fi
    python3 - "$label" "$BYTES" "$wall" "$ccpu" "$s0" "$s1" <<'EOF'
import sys
label, nbytes, wall, ccpu, s0, s1 = sys.argv[1], *map(float, sys.argv[2:])
mb = nbytes / 1e6
scpu = s1 - s0
cpu = ccpu + scpu
print(f"{label:<22} {wall*1000:9.0f} {mb/wall:9.1f} {ccpu:9.3f} {scpu:9.3f} "
      f"{cpu/mb*1000:12.3f} {mb/cpu:12.1f}")
EOF
}

echo "ngtcp2 examples, $MB MB file over UDP 127.0.0.1, $RUNS runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %9s %9s %9s %9s %12s %12s\n' setting wall_ms MB_s cpu_cli cpu_srv cpu_ms_per_MB MB_per_cpu_s
# The kit's bulk rows in the same columns (payload of both directions).
kit_rows() {
    "$KIT_BENCH" --benchmark_filter=Bulk --benchmark_format=csv 2>/dev/null \
        | python3 "$TMP/kit_rows.py"
}
cat > "$TMP/kit_rows.py" <<'EOF'
import csv, sys
lines = [l for l in sys.stdin if l.startswith("name") or l.startswith('"BM_')]
for r in csv.DictReader(lines):
    name = r["name"].split("/")[0].replace("BM_", "")
    if r.get("error_occurred") == "true":
        print(name, "failed:", r.get("error_message", ""))
        continue
    wall_ms, mbs = float(r["real_time"]), float(r["MB_s"])
    cpu_a, cpu_b = float(r["cpu_a"]), float(r["cpu_b"])
    mb, cpu = mbs * wall_ms / 1000.0, cpu_a + cpu_b
    print(f"{name:<22} {wall_ms:9.0f} {mbs:9.1f} {cpu_a:9.3f} {cpu_b:9.3f} "
          f"{cpu / mb * 1000:12.3f} {mb / cpu:12.1f}")
EOF

one_run defaults check
one_run 1200B,no-pmtud check --no-pmtud --max-udp-payload-size=1200
for i in $(seq "$RUNS"); do
    [[ -n "${KIT_BENCH:-}" ]] && kit_rows
    one_run defaults time
    one_run 1200B,no-pmtud time --no-pmtud --max-udp-payload-size=1200
done
