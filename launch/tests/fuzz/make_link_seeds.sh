#!/bin/sh
# Writes the launch link fuzz seeds from the demo's link (scripts/demo), as it
# stands and in the variants the launcher and the viewer also take.
#   make_link_seeds.sh <scripts/demo> <seed folder>
set -eu
demo=$1 out=$2
link=$(sed -n 's/^default_link="\(.*\)"$/\1/p' "$demo")
if [ -z "$link" ]; then
  echo "no default_link in $demo" >&2
  exit 1
fi
mkdir -p "$out"
printf '%s' "$link" > "$out/demo"
printf '%s' "$link" | sed 's/useGw=1/useGw=0/; s/&gwIps=[^&]*//' > "$out/demo-no-gateway"
printf '%s' "$link&appId=a1&appToken=t0&appParams=x%26y&hasApp=1&sessionType=1" > "$out/demo-app"
