#!/bin/sh
# Writes the archive-listing fuzz seeds: unzip -Z -l's listings of small
# archives made here (files, folders, a link), as an outer (flag byte 0) and
# an inner (1) archive.   make_archive_seeds.sh <seed folder>
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/t/scripts" "$work/t/lib"
cd "$work/t"
printf 'echo install\n' > install.sh
printf 'data' > "lib/a file.bin"
printf 'x' > scripts/run.sh
ln -s lib linked
zip -q -X -r ../plain.zip install.sh lib scripts
zip -q -X -r -y ../links.zip install.sh linked lib
cd "$work"
for z in plain links; do
  for flag in 0 1; do
    { printf "\\$(printf '%03o' $flag)"; unzip -Z -l "$z.zip"; } > "$out/$z-$flag"
  done
done
