#!/bin/sh
# Runs bexil_echo against its own peer: exit status 0, and at least 95 % of
# the datagrams (or of the messages) back or recorded.
set -u
echo_bin=$1 peer=$2
shift 2
out=$("$echo_bin" --peer --peer-path "$peer" "$@")
rc=$?
printf '%s\n' "$out"
[ $rc -eq 0 ] || { echo "FAIL: exit status $rc"; exit 1; }
last=$(printf '%s\n' "$out" | tail -n 1)
printf '%s\n' "$last" | awk '
  /^bexil_echo: stream sent [0-9]+ echoed [0-9]+ identical 1; datagrams sent [0-9]+ returned [0-9]+; messages sent [0-9]+ recorded ([0-9]+|-)$/ {
    ds = $10; dr = $12; ms = $16; mr = $18
    sub(";", "", ds); sub(";", "", dr)
    if (dr * 100 < ds * 95) { print "FAIL: datagrams " dr " of " ds; exit 1 }
    if (mr != "-" && mr * 100 < ms * 95) { print "FAIL: messages " mr " of " ms; exit 1 }
    ok = 1
  }
  END { if (!ok) { print "FAIL: no summary line"; exit 1 } }'
