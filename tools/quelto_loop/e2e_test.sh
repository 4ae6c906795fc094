#!/usr/bin/env bash
# End to end through the media library: an H.264 and an HEVC clip made here
# go through two media connections over the link simulator (20 ms, up to
# 10 ms jitter, 1 % reordering); the delivered frames must decode to the
# same pictures as the clip (ffmpeg's frame checksums).
#   e2e_test.sh <quelto_loop> [h264|hevc ...]
set -euo pipefail
loop=$1
shift
want=${*:-h264 hevc}
dir=$(mktemp -d /tmp/quelto_e2e.XXXXXX)
trap 'rm -rf "$dir"' EXIT
status=0
for codec in libx264:h264 libx265:hevc; do
  enc=${codec%%:*}
  fmt=${codec##*:}
  case " $want " in *" $fmt "*) ;; *) continue ;; esac
  extra=()
  if [ "$fmt" = h264 ]; then extra=(-g 60 -bsf:v h264_mp4toannexb); else extra=(-x265-params log-level=error); fi
  ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 3 -c:v "$enc" "${extra[@]}" -f "$fmt" "$dir/clip.$fmt"
  line=$("$loop" --seconds 3 --delay 20 --jitter 10 --clip "$dir/clip.$fmt" --out "$dir/out.$fmt" 2>/dev/null | tail -2)
  echo "$fmt: $line"
  if ! grep -q "messages sent 90 delivered 90 exact 90" <<<"$line" ||
     ! grep -q "frames sent 90 delivered 90 exact 90;" <<<"$line"; then
    echo "$fmt: frames or messages missing"
    status=1
    continue
  fi
  ffmpeg -loglevel error -i "$dir/clip.$fmt" -f framemd5 - | grep -v '^#' > "$dir/sent.md5"
  ffmpeg -loglevel error -i "$dir/out.$fmt" -f framemd5 - | grep -v '^#' > "$dir/got.md5"
  if ! cmp -s "$dir/sent.md5" "$dir/got.md5"; then
    echo "$fmt: decoded pictures differ"
    status=1
  fi
done
exit $status
