#!/bin/sh
# Writes the archive fuzz seeds: small archives made here (files, folders, a
# link), each behind a flag byte: 0 outer, 1 inner, 2 outer by members.
#   make_archive_seeds.sh <seed folder>
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/t/scripts" "$work/t/lib"
cd "$work/t"
printf 'echo install\n' > install.sh
printf '<package><patch>a.zip</patch></package>\n' > version.xml
printf 'data' > "lib/a file.bin"
printf 'x' > scripts/run.sh
ln -s lib linked
zip -q -X -r ../plain.zip install.sh lib scripts version.xml
zip -q -X -r -y ../links.zip install.sh linked lib
cd "$work"
for z in plain links; do
  for flag in 0 1 2; do
    { printf "\\$(printf '%03o' $flag)"; cat "$z.zip"; } > "$out/$z-$flag"
  done
done
