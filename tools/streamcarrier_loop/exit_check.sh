#!/bin/sh
# However the tool ends, its temporary folders under $TMPDIR go: SIGTERM and
# SIGINT while the session runs and while ffmpeg makes the --follow ladder;
# a folder given as --clip (exit 2); a clip whose frames are refused (exit 1,
# with the count).
loop="$1"
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
fail() { echo "FAIL: $*"; cat "$base/out" 2>/dev/null | grep -v '^\[' | tail -20; exit 1; }

for sig in TERM INT; do
    for mode in session ladder; do
        t="$base/$sig-$mode"
        mkdir "$t"
        if [ "$mode" = ladder ]; then
            TMPDIR="$t" "$loop" --seconds 20 --follow >"$base/out" 2>&1 &
        else
            TMPDIR="$t" "$loop" --seconds 20 >"$base/out" 2>&1 &
        fi
        pid=$!
        ready=""
        for _ in $(seq 1 600); do
            if [ "$mode" = ladder ]; then
                # the clip's folder and the ladder's, ffmpeg still at work
                [ "$(ls "$t" | wc -l)" -ge 2 ] && ready=1
            else
                pgrep -P "$pid" -f -- "--child" >/dev/null && ready=1
            fi
            [ -n "$ready" ] && break
            sleep 0.05
        done
        [ -n "$ready" ] || { kill "$pid"; wait "$pid"; fail "SIG$sig $mode: the run never got there"; }
        kill -"$sig" "$pid"
        wait "$pid"
        status=$?
        [ "$status" -ne 0 ] || fail "SIG$sig $mode: exit 0"
        [ -z "$(ls -A "$t")" ] || fail "SIG$sig $mode: left in TMPDIR: $(ls "$t")"
        echo "SIG$sig $mode: exit $status, nothing left"
    done
done

t="$base/folder"
mkdir "$t"
TMPDIR="$t" "$loop" --clip "$t" >"$base/out" 2>&1
status=$?
[ "$status" -eq 2 ] || fail "a folder as --clip: exit $status, not 2"
grep -q "cannot read $t: not a regular file" "$base/out" || fail "a folder as --clip: no clear error"
[ -z "$(ls -A "$t")" ] || fail "a folder as --clip: left in TMPDIR: $(ls "$t")"
echo "folder as --clip: exit 2"

t="$base/bframes"
mkdir "$t"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -profile:v main \
    -pix_fmt yuv420p -f h264 "$base/b.h264" || fail "ffmpeg (scripts/install-deps)"
TMPDIR="$t" "$loop" --clip "$base/b.h264" --seconds 2 >"$base/out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "B-frame clip: exit $status, not 1"
grep -Eq "^refused [1-9][0-9]* video frames" "$base/out" || fail "B-frame clip: no count of refused frames"
[ -z "$(ls -A "$t")" ] || fail "B-frame clip: left in TMPDIR: $(ls "$t")"
echo "B-frame clip: exit 1, $(grep -E '^refused' "$base/out")"
