#!/bin/sh
# Bounded fuzz run: fresh seeds, then libFuzzer for a fixed time. The corpus
# stays between runs, so a later run goes on from what an earlier one found.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=${KRX_FUZZ_TIME:-$4}
rm -rf "$work/seeds"
mkdir -p "$work/seeds" "$work/corpus"
"$seeds" "$work/seeds"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 corpus seeds
