#!/usr/bin/env bash
# Repair end to end: an H.264 clip and real-time messages through two media
# connections over a lossy link simulator. The clip has its one key frame
# first: no later key frame lets the jitter buffer give up on a frame, so every
# frame must arrive once, in order, and decode to the clip's pictures; the
# repair asks the sender for a key frame at most once per 10 s (here: once).
#   loss_test.sh <quelto_loop> [loss|random|burst]
#   loss:   60 ms round trip, 5 % random loss each way, no FEC: retransmission alone
#   random: 8 Mbit/s, 40 ms round trip, 2 % random loss, the library's FEC
#   burst:  as random with 2 % loss in bursts
set -euo pipefail
loop=$1
mode=${2:-loss}
case $mode in
  loss) args=(--delay 30 --loss 5 --fec 0) ;;
  random) args=(--rate 8000 --delay 20 --loss 2) ;;
  burst) args=(--rate 8000 --delay 20 --burst 2) ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
dir=$(mktemp -d /tmp/quelto_loss.XXXXXX)
trap 'rm -rf "$dir"' EXIT
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 3 -c:v libx264 -preset veryfast -g 300 -sc_threshold 0 \
  -bsf:v h264_mp4toannexb -f h264 "$dir/clip.h264"
# The percept controller keeps its rate under random loss; the default
# loss-based one would take the loss for congestion.
line=$("$loop" --seconds 3 --cc 4 "${args[@]}" --clip "$dir/clip.h264" --out "$dir/out.h264" 2>/dev/null | tail -3)
echo "$mode: $line"
status=0
if ! grep -qE "^key frames asked [01]$" <<<"$line"; then
  echo "the sender was asked for key frames more than once"
  status=1
fi
if ! grep -q "frames sent 90 delivered 90 exact 90;.*out of order 0$" <<<"$line"; then
  echo "frames missing, damaged or out of order"
  status=1
fi
if ! grep -q "messages sent 90 delivered 90 exact 90 out of order 0" <<<"$line"; then
  echo "messages missing, damaged or out of order"
  status=1
fi
ffmpeg -loglevel error -i "$dir/clip.h264" -f framemd5 - | grep -v '^#' > "$dir/sent.md5"
ffmpeg -loglevel error -i "$dir/out.h264" -f framemd5 - | grep -v '^#' > "$dir/got.md5"
if ! cmp -s "$dir/sent.md5" "$dir/got.md5"; then
  echo "decoded pictures differ"
  status=1
fi
exit $status
