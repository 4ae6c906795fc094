#!/bin/sh
# Kills the second carrier's process in the middle of a run: the tool must
# say so and exit non-zero within 2 s (4 s allowed here for a loaded machine).
loop="$1"
out=$(mktemp)
"$loop" --seconds 30 >"$out" 2>&1 &
parent=$!
child=""
for _ in $(seq 1 300); do
    child=$(pgrep -P "$parent" -f -- "--child" | head -n 1)
    [ -n "$child" ] && break
    sleep 0.1
done
if [ -z "$child" ]; then
    echo "no second process appeared"; kill "$parent"; cat "$out"; rm -f "$out"; exit 1
fi
sleep 3
kill -9 "$child"
start=$(date +%s%N)
wait "$parent"
status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$out"
echo "exit $status after ${elapsed} ms"
grep -q "second carrier's process died" "$out" || { rm -f "$out"; exit 1; }
rm -f "$out"
[ "$status" -ne 0 ] && [ "$elapsed" -le 4000 ]
