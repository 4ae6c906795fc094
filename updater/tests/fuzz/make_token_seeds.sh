#!/bin/sh
# Makes the client key store the token fuzz target decodes with, under
# <home>, and writes tokens protected with it as seeds, with the krx_keystore
# tool.   make_token_seeds.sh <krx_keystore> <home> <seed folder>
set -eu
tool=$1 home=$2 out=$3
store=$home/.local/share/data/Orvane/Nimbrel/Nimbrel/.authkey
rm -rf "$home"
mkdir -p "$store" "$out"
"$tool" create "$store/keystore" "$store/keystoreback" "$store/cfgfile" "$store/cfgfileback" > /dev/null
n=0
for plain in the-plain-token "x" "a token with spaces and = signs=="; do
  printf '%s' "$plain" | "$tool" protect "$store/keystore" "$store/keystoreback" | tr -d '\n' > "$out/token-$n"
  n=$((n + 1))
done
