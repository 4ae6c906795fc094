#!/bin/sh
# Outside checks of the resource bundle: both language documents are well formed
# with 154 keys in 18 sections and the same keys; the compiled bundle holds
# exactly the expected paths; every generated image is a valid PNG.
set -eu
src=$1 qrc=$2 images=$3 expected=$4
en=$src/language/HSharedUI_enUS.xml
zh=$src/language/HSharedUI_zhCN.xml
xmllint --noout "$en" "$zh"
for f in "$en" "$zh"; do
  keys=$(xmllint --xpath 'count(/HSessionBarKit/*/*/*)' "$f")
  sections=$(xmllint --xpath 'count(/HSessionBarKit/*/*)' "$f")
  [ "$keys" = 154 ] || { echo "$f: $keys keys"; exit 1; }
  [ "$sections" = 18 ] || { echo "$f: $sections sections"; exit 1; }
done
python3 - "$en" "$zh" <<'PY'
import sys, xml.etree.ElementTree as ET
sets = []
for path in sys.argv[1:]:
    lang = ET.parse(path).getroot()[0]
    sets.append({(s.tag, k.tag) for s in lang for k in s})
if sets[0] != sets[1]:
    print("key sets differ:", sorted(sets[0] ^ sets[1]))
    sys.exit(1)
PY
rcc --list-mapping "$qrc" | cut -f1 | sort > mapping.txt
if ! diff -u "$expected" mapping.txt; then
  echo "bundle paths differ"; exit 1
fi
count=$(find "$images" -name '*.png' | wc -l)
[ "$count" = 174 ] || { echo "$count images"; exit 1; }
find "$images" -name '*.png' -print0 | xargs -0 pngcheck -q
echo "bundle ok"
