#!/usr/bin/env bash
# A link that narrows for a moment and comes back, on the real shaped link
# (scripts/shaped-link: 8 Mbit/s toward the receiver through a 32-KB token
# bucket, 300 ms queue, 2 % loss, 20 ms each way), squeezed to 1 Mbit/s for
# 1.5 s at 15 s of a 40-s run (1200 pictures: the share of pictures lost to
# the squeeze is that of the session the claims were made for), in the
# stream carrier's configuration (start
# 4096 kbit/s, scene 2). The sending host is on three x264 rungs (2500, 1200
# and 500 kbit/s, the same pictures, a key frame every 2 s) and takes at
# each key frame the highest rung the stream's available encoder rate
# allows. The same squeeze then meets SRT in live mode carrying the top
# rung over the same link, for 30 s. ffmpeg's framemd5 judges the pictures: each
# delivered frame decoded must be the picture of the rung it came from.
# Asserted:
#   - at least 97 % of the pictures arrive in order and exact, with no
#     decoder error;
#   - the host is back on the rung it had before the squeeze at the first
#     key frame 5 s after the link returns;
#   - from 5 s after the link returns the p95 latency is within one round
#     trip of the p95 of the 5 s before the squeeze (the start-up left
#     out), and below SRT's over that span.
#   squeeze_test.sh <quelto_loop> <scripts/shaped-link>
# Exits 77 (a skip) when network namespaces cannot be made here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/shaped_link_run.sh"
rtt=40
seconds=40
srt_seconds=30
squeeze_at=15
squeeze_for=1.5
link_kbps=8000
squeeze_kbps=1000
rungs=(2500 1200 500)
if [ "${1:-}" != --inside ]; then
  loop=$1
  shaped=$2
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quelto_squeeze.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  # No B-frames, as a desktop host encodes: one access unit is one picture,
  # in order, and the rungs' key frames fall on the same pictures.
  pids=()
  for k in "${rungs[@]}"; do
    ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t $seconds -c:v libx264 -preset veryfast \
      -threads 2 -bf 0 -b:v ${k}k -maxrate $((k * 6 / 5))k -bufsize $((k * 3 / 5))k -g 60 -sc_threshold 0 \
      -bsf:v h264_mp4toannexb -f h264 "$dir/rung$k.h264" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do
    wait "$p" || { echo "a rung could not be made"; exit 1; }
  done
  for k in "${rungs[@]}"; do
    ffmpeg -loglevel error -i "$dir/rung$k.h264" -fps_mode passthrough -f framemd5 - | grep -v '^#' > "$dir/rung$k.md5"
    [ -s "$dir/rung$k.md5" ] || { echo "the rung $k kbit/s does not decode"; exit 1; }
  done
  ffprobe -v error -show_entries packet=size -of csv=p=0 "$dir/rung${rungs[0]}.h264" > "$dir/sizes.txt"
  run_inside_shaped_link "$loop" "$dir" "$shaped" --rate $link_kbps
fi
loop=$2
dir=$3
status=0
bucket() {
  echo "ip netns exec $SHAPED_LINK_WIRE_NS tc qdisc change dev $SHAPED_LINK_SHAPED_DEV root tbf rate ${1}kbit" \
    "burst 32k latency 300ms"
}
squeeze=(--at "$squeeze_at=$(bucket $squeeze_kbps)"
         --at "$(awk -v a=$squeeze_at -v l=$squeeze_for 'BEGIN { print a + l }')=$(bucket $link_kbps)")
$(bucket $link_kbps) || { echo "the bucket could not be set"; exit 1; }
list=""
for k in "${rungs[@]}"; do list+="${list:+,}$k=$dir/rung$k.h264"; done
out=$("$loop" --seconds $seconds --udp --across "$SHAPED_LINK_RECEIVER_NS,$SHAPED_LINK_SENDER_ADDR,$SHAPED_LINK_RECEIVER_ADDR" \
  --start 4096 --scene 2 --rungs "$list" --out "$dir/out.h264" --min-exact 97 \
  --squeeze "$squeeze_at,$squeeze_for" "${squeeze[@]}" 2>"$dir/loop.err")
rc=$?
echo "$out"
[ $rc -eq 0 ] || { echo "exit $rc: frames damaged, late or fewer than 97 % exact"; tail -3 "$dir/loop.err"; status=1; }
$(bucket $link_kbps) || { echo "the bucket could not be set back"; exit 1; }
srt=$(python3 "$here/link_peers.py" srt --sizes "$dir/sizes.txt" --seconds $srt_seconds --peer-ns "$SHAPED_LINK_RECEIVER_NS" \
  --peer-addr "$SHAPED_LINK_RECEIVER_ADDR" --latency $((4 * rtt)) --squeeze "$squeeze_at,$squeeze_for" "${squeeze[@]}")
src=$?
echo "$srt"
[ $src -eq 0 ] || { echo "SRT's run failed"; status=1; }

# The judge: every decoded picture is the picture of the frame and rung the
# receiver lists for it, in order.
ffmpeg -loglevel error -i "$dir/out.h264" -fps_mode passthrough -f framemd5 - 2>"$dir/decode.err" | grep -v '^#' \
  > "$dir/got.md5"
python3 - "$dir" $((seconds * 30)) "${rungs[@]}" <<'EOF' || status=1
import sys
d, owed, rungs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
md5 = {k: [l.split(",")[-1].strip() for l in open("%s/rung%s.md5" % (d, k)) if l.strip()] for k in rungs}
listed = [tuple(l.split()) for l in open(d + "/out.h264.frames") if l.strip()]
got = [l.split(",")[-1].strip() for l in open(d + "/got.md5") if l.strip()]
errors = open(d + "/decode.err").read().strip()
exact, last, bad = 0, -1, 0
for i, (f, k) in enumerate(listed):
    f = int(f)
    n = len(md5[k])
    if i < len(got) and f > last and got[i] == md5[k][f % n]:
        exact += 1
    else:
        bad += 1
    last = f
print("pictures judged by framemd5: %d of %d owed exact and in order (%.1f %%), %d other, %d decoded of %d "
      "delivered; decoder: %s" % (exact, owed, 100.0 * exact / owed, bad, len(got), len(listed),
                                  errors.replace("\n", " | ") if errors else "no error"))
ok = exact * 100 >= 97 * owed and not errors and len(got) == len(listed)
sys.exit(0 if ok else 1)
EOF

before=$(sed -nE 's/^latency around the squeeze: p95 ([0-9.]+) ms in the 5 s before it, .*/\1/p' <<<"$out")
after=$(sed -nE 's/^latency around the squeeze: .* ([0-9.]+) ms from 5 s after it$/\1/p' <<<"$out")
srt_after=$(sed -nE 's/^srt around the squeeze: .* ([0-9.]+) ms from 5 s after it$/\1/p' <<<"$srt")
taken=$(sed -nE 's/^rung at each key frame \(s:kbit\/s\): (.*)$/\1/p' <<<"$out")
if [ -z "$before" ] || [ -z "$after" ] || [ -z "$srt_after" ] || [ -z "$taken" ]; then
  echo "a figure is missing (before '$before', after '$after', SRT '$srt_after', rungs '$taken')"
  exit 1
fi
awk -v b="$before" -v a="$after" -v s="$srt_after" -v rtt=$rtt -v t="$taken" -v at=$squeeze_at -v len=$squeeze_for 'BEGIN {
  bad = 0
  # The rung of the last key frame before the squeeze, and of the first one
  # from 5 s after the link returns.
  n = split(t, k, " ")
  was = ""; back = ""; back_s = ""
  for (i = 1; i <= n; i++) {
    split(k[i], p, ":")
    if (p[1] + 0 < at) was = p[2]
    if (back == "" && p[1] + 0 >= at + len + 5) { back = p[2]; back_s = p[1] }
  }
  if (was == "" || back == "") { print "no key frame before the squeeze or 5 s after it"; exit 1 }
  if (back != was) { printf "at %s s the host is on %s kbit/s, not back on its %s of before the squeeze\n", back_s, back, was; bad = 1 }
  if (a > b + rtt) { printf "p95 from 5 s after the squeeze %.1f ms above the p95 of the 5 s before it %.1f + %d ms\n", a, b, rtt; bad = 1 }
  if (a >= s) { printf "p95 from 5 s after the squeeze %.1f ms not below SRT'"'"'s %.1f ms\n", a, s; bad = 1 }
  if (!bad) printf "rung and latency ok: back on %s kbit/s at %s s; p95 %.1f ms in the 5 s before the squeeze, %.1f ms from 5 s after it, SRT %.1f ms\n", back, back_s, b, a, s
  exit bad }' || status=1
exit $status
