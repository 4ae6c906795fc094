#!/usr/bin/env bash
# The two-process road and the tool's verdicts.
#   udp_test.sh <quelto_loop> udp_loss|fec_only|refuses|live
#   udp_loss: two processes through the UDP relay, 5 % loss, 10 ms jitter and
#             20,000 random datagrams straight at the receiver: every frame
#             and message exact, and the relay did drop datagrams
#   fec_only: retransmission off, block FEC alone, 5 % random loss: at least
#             99 % of the frames after the first key frame exact, the message
#             stream never stalls over 500 ms, and the relay did drop datagrams.
#             The table's own rate leaves up to one group in a thousand lost,
#             and each lost video group costs the frames up to the next key
#             frame, each lost message stalls the ordered stream for good: the
#             streams' minimum redundancy rates (a setting) do the rest.
#             Video 150 % (P-frame groups of 7-9 data packets with 11-14 FEC,
#             3-5 with 5-8 before the first loss report): 5e-6 lost groups
#             per run; messages 500 % (a one-message group has 5 FEC
#             packets): 180 x 0.05^6 = 3e-6 per run; at 6 % loss 2e-5 and
#             8e-6.
#   refuses:  bad input exits 2 before anything starts; a link that loses
#             everything exits 1
#   live:     the live encoder over 2 % loss: every frame exact and every
#             delivered picture within 45 dB of the encoder's reconstruction
set -uo pipefail
loop=$1
mode=$2
status=0
case $mode in
  udp_loss)
    out=$("$loop" --seconds 3 --udp --loss 5 --jitter 10 --garbage 20000 2>/dev/null)
    rc=$?
    echo "$out"
    [ $rc -eq 0 ] || { echo "exit $rc: frames or messages not delivered exactly"; status=1; }
    grep -qE "^relay dropped [1-9][0-9]* of" <<<"$out" || { echo "the relay dropped nothing"; status=1; }
    grep -qE "and [1-9][0-9]* from elsewhere" <<<"$out" || { echo "no stray datagram reached the receiver"; status=1; }
    ;;
  fec_only)
    out=$("$loop" --seconds 6 --udp --fec 1 --nack 0 --min-red 150 --msg-min-red 500 --loss 5 2>/dev/null)
    echo "$out"
    grep -qE "^relay dropped [1-9][0-9]* of" <<<"$out" || { echo "the relay dropped nothing"; status=1; }
    read -r sent exact < <(sed -nE 's/^frames sent ([0-9]+) delivered [0-9]+ exact ([0-9]+);.*/\1 \2/p' <<<"$out")
    gap=$(sed -nE 's/^messages sent .*longest gap ([0-9]+) ms$/\1/p' <<<"$out")
    if [ -z "${sent:-}" ] || [ -z "$gap" ]; then
      echo "no result"; status=1
    else
      [ $((exact * 100)) -ge $((sent * 99)) ] || { echo "only $exact of $sent frames exact"; status=1; }
      [ "$gap" -le 500 ] || { echo "the message stream stalled for $gap ms"; status=1; }
    fi
    ;;
  live)
    out=$("$loop" --seconds 4 --live --rate 8000 --delay 20 --loss 2 2>/dev/null)
    rc=$?
    echo "$out"
    [ $rc -eq 0 ] || { echo "exit $rc: frames, messages or pictures not as sent"; status=1; }
    grep -qE "^live encoder: pictures compared ([0-9]+) of \1 delivered.* 0 below 45 dB" <<<"$out" ||
      { echo "pictures missing or below 45 dB"; status=1; }
    ;;
  refuses)
    dir=$(mktemp -d /tmp/quelto_refuse.XXXXXX)
    trap 'rm -rf "$dir"' EXIT
    yes "not a video stream" | head -c 5000 > "$dir/noise.h264"
    for args in "--bogus" "--seconds" "--loss 101" "--loss -1" "--loss x" "--clip $dir/noise.h264" \
                "--clip $dir/missing.h264" "--garbage 10" "--live --udp" "--udp --across nowhere" \
                "--across ns,10.9.9.1,10.9.9.2" "--udp --across ns,10.9.9.1,10.9.9.2 --loss 2"; do
      # shellcheck disable=SC2086
      err=$("$loop" $args 2>&1 >/dev/null)
      rc=$?
      lines=$(printf '%s\n' "$err" | grep -c .)
      if [ $rc -ne 2 ] || [ "$lines" -ne 1 ]; then
        echo "'$args': exit $rc, $lines lines: $err"; status=1
      fi
    done
    "$loop" --help | grep -q "default 4" || { echo "the usage does not name the default controller"; status=1; }
    if "$loop" --seconds 1 --loss 100 >/dev/null 2>&1; then
      echo "--loss 100 delivered nothing yet exited 0"; status=1
    fi
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
exit $status
