#!/bin/bash
# Starts nginx (HTTP/2 and TLS 1.3) on a free port of 127.0.0.1 with a throw-away
# CA, then measures three rows against the same URL:
#   client   sharedui_rest_bench: QuerySharedUserConfig and KeepAliveToken, a fresh
#            handle and handshake per request, and a libcurl loop reusing one handle;
#   curl     the curl tool under hyperfine (--cacert), one process per request.
# Prints a markdown table of p50 and p99 in ms.
#   bench/sharedui_rest/run_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench=$build/bench/sharedui_rest_bench
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
dir=$(mktemp -d /tmp/sharedui_rest_runXXXXXX)
nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -days 2 -subj /CN=KRX-Bench-CA -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req $ec -subj /CN=127.0.0.1 -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/san.cnf"
openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -extfile "$dir/san.cnf" -out "$dir/server.pem" 2>/dev/null

for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  user=""; [ "$(id -u)" = 0 ] && user="user root;"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
http {
  access_log off;
  underscores_in_headers on;
  default_type application/json;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $dir/server.pem; ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.3;
    location ^~ /v2/access/auth { return 200 '{"token":"ok"}'; }
    location ^~ /v2/access/share-spaces { return 200 '{"share_space_user_config":{"share_space_name":"x"}}'; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e stderr -g 'daemon off;' 2>"$dir/nginx.err" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$dir/ca.pem" "https://127.0.0.1:$port/v2/access/auth" && break
    sleep 0.1
  done
  if curl -s -o /dev/null --cacert "$dir/ca.pem" "https://127.0.0.1:$port/v2/access/auth"; then break; fi
  kill "$nginx_pid" 2>/dev/null || true; nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "nginx did not start" >&2; cat "$dir/nginx.err" >&2; exit 1; }

base="https://127.0.0.1:$port"
SHAREDUI_BENCH_URL=$base KRX_CA_FILE=$dir/ca.pem "$bench" --benchmark_format=json >"$dir/bench.json"

url="$base/v2/access/share-spaces/config/user-config"
hyperfine -N --warmup 10 --runs 200 --export-json "$dir/curl.json" \
  "curl -s -o /dev/null --cacert $dir/ca.pem -H X-Endpoint:HSharedUI -H X-Username:alice -H share_space_id:sp-1 $url" \
  >/dev/null 2>&1
# The tool's own start-up, without any request: what one process costs before it connects.
hyperfine -N --warmup 10 --runs 200 --export-json "$dir/start.json" "curl --version" >/dev/null 2>&1

# The same request's time as the tool measures it itself, without its process start.
for _ in $(seq 200); do
  curl -s -o /dev/null -w '%{time_total}\n' --cacert "$dir/ca.pem" -H X-Endpoint:HSharedUI -H X-Username:alice \
    -H share_space_id:sp-1 "$url"
done >"$dir/curl_total.txt"

python3 - "$dir/bench.json" "$dir/curl.json" "$dir/start.json" "$dir/curl_total.txt" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))
rows = {x["name"].split("/")[0]: x for x in b["benchmarks"]}
def pct(path):
    t = sorted(json.load(open(path))["results"][0]["times"])
    return t[len(t) // 2] * 1e3, t[min(len(t) - 1, len(t) * 99 // 100)] * 1e3
cp50, cp99 = pct(sys.argv[2])
sp50, sp99 = pct(sys.argv[3])
print("| row | p50 ms | p99 ms | p50 / curl tool |")
print("|---|---|---|---|")
for name in ("BM_QuerySharedUserConfig", "BM_KeepAliveToken", "BM_ReusedHandleQuery"):
    r = rows[name]
    print("| %s | %.2f | %.2f | %.2f |" % (name[3:], r["p50_ms"], r["p99_ms"], r["p50_ms"] / cp50))
print("| curl tool (hyperfine, one process each) | %.2f | %.2f | 1.00 |" % (cp50, cp99))
print("| curl tool start-up only (curl --version) | %.2f | %.2f | %.2f |" % (sp50, sp99, sp50 / cp50))
t = sorted(float(x) * 1e3 for x in open(sys.argv[4]) if x.strip())
tp50, tp99 = t[len(t) // 2], t[min(len(t) - 1, len(t) * 99 // 100)]
print("| curl tool, its own time_total (no process start) | %.2f | %.2f | %.2f |" % (tp50, tp99, tp50 / cp50))
q = rows["BM_QuerySharedUserConfig"]["p50_ms"]
print("\nclient p50 / curl tool time_total p50: QuerySharedUserConfig %.2f, KeepAliveToken %.2f"
      % (q / tp50, rows["BM_KeepAliveToken"]["p50_ms"] / tp50))
PY
