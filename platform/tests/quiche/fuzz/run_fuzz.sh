#!/bin/sh
# Bounded fuzz run: fresh seed corpus, then libFuzzer for a fixed time.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=${KRX_FUZZ_TIME:-$4}
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$seeds" "$work/seeds"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 corpus seeds
