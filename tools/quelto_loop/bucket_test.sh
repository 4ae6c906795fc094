#!/usr/bin/env bash
# An application-limited sender behind a token bucket: a 2.5 Mbit/s clip on
# the real shaped link (scripts/shaped-link: 8 Mbit/s, 300 ms queue, 2 %
# loss, 20 ms each way) whose bucket lets 32 KB through at wire speed, in
# the stream carrier's configuration (start 4096 kbit/s, scene 2). A probe
# that fits in the burst shows the sender's rate, not the link's: the
# estimate must stay within 1.25 x the link's 8 Mbit/s all through.
#   bucket_test.sh <quelto_loop> <scripts/shaped-link>
# Exits 77 (a skip) when network namespaces cannot be made here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/shaped_link_run.sh"
link_kbps=8000
if [ "${1:-}" != --inside ]; then
  loop=$1
  shaped=$2
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quelto_bucket.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 20 -c:v libx264 -preset veryfast \
    -b:v 2500k -maxrate 3000k -bufsize 1500k -g 60 -sc_threshold 0 -bsf:v h264_mp4toannexb -f h264 "$dir/clip.h264" ||
    { echo "the clip could not be made"; exit 1; }
  run_inside_shaped_link "$loop" "$dir" "$shaped" --rate $link_kbps
fi
loop=$2
dir=$3
ip netns exec "$SHAPED_LINK_WIRE_NS" tc qdisc change dev "$SHAPED_LINK_SHAPED_DEV" root tbf rate ${link_kbps}kbit \
  burst 32k latency 300ms || { echo "the bucket could not be set"; exit 1; }
out=$("$loop" --seconds 20 --udp --across "$SHAPED_LINK_RECEIVER_NS,$SHAPED_LINK_SENDER_ADDR,$SHAPED_LINK_RECEIVER_ADDR" \
  --start 4096 --scene 2 --clip "$dir/clip.h264" 2>"$dir/loop.err")
rc=$?
echo "$out"
[ $rc -eq 0 ] || { echo "exit $rc: frames or messages not delivered exactly"; tail -3 "$dir/loop.err"; exit 1; }
highest=$(sed -nE 's/^estimate per second .*; highest ([0-9]+)$/\1/p' <<<"$out")
[ -n "$highest" ] || { echo "no estimate reported"; exit 1; }
if [ "$highest" -gt $((link_kbps * 5 / 4)) ]; then
  echo "the estimate reached $highest kbit/s, above 1.25 x the link's $link_kbps"
  exit 1
fi
echo "ok: highest estimate $highest kbit/s on a $link_kbps kbit/s link with a 32-KB bucket"
