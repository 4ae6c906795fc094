#!/bin/sh
# Bounded fuzz run over the seed corpus; what it finds stays in the work
# folder's corpus for the next run. A small quarantine keeps a long run of the
# window-making target under its memory limit.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=${KRX_FUZZ_TIME:-$4}
# Leak checks on, without fontconfig's process-long caches.
supp=$(cd "$(dirname "$0")/../../.." && pwd)/cmake/lsan-qt.supp
mkdir -p "$work/corpus"
cd "$work"
exec env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=32 \
  LSAN_OPTIONS=suppressions=$supp \
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=4096 corpus "$seeds"
