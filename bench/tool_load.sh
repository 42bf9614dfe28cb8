#!/usr/bin/env bash
# kestro load against sqlite3 on the Unicode character table (every named character, from
# Python's unicodedata): the same CSV rows, five keys or five indexes, side by side, best of
# three runs each. Usage: bench/tool_load.sh [KESTRO-BINARY] (default: a Release build in
# build-bench-tool/).
set -euo pipefail
cd "$(dirname "$0")/.."
kestro=${1:-}
if [ -z "$kestro" ]; then
  cmake -S . -B build-bench-tool -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-bench-tool -j "$(nproc)" --target kestro-cli >/dev/null
  kestro=build-bench-tool/tools/kestro/kestro
fi
command -v sqlite3 >/dev/null || { echo "bench/tool_load.sh: sqlite3 is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/unicode.csv" <<'PY'
import csv, sys, unicodedata
with open(sys.argv[1], "w", newline="", encoding="utf-8") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["code", "name", "category", "bidi", "decomposition", "combining"])
    for cp in range(0x110000):
        name = unicodedata.name(chr(cp), "")
        if name:
            w.writerow([cp, name[:48], unicodedata.category(chr(cp)), unicodedata.bidirectional(chr(cp)),
                        unicodedata.decomposition(chr(cp))[:24], unicodedata.combining(chr(cp))])
PY
rows=$(($(wc -l <"$work/unicode.csv") - 1))

cat >"$work/unicode.json" <<'JSON'
{"recordLength": 84,
 "fields": [{"name": "code", "offset": 0, "length": 4, "type": "uint"},
            {"name": "name", "offset": 4, "length": 48, "type": "text"},
            {"name": "category", "offset": 52, "length": 2, "type": "text"},
            {"name": "bidi", "offset": 54, "length": 4, "type": "text"},
            {"name": "decomposition", "offset": 58, "length": 24, "type": "text"},
            {"name": "combining", "offset": 82, "length": 2, "type": "uint"}],
 "keys": [{"name": "code", "parts": ["code"]},
          {"name": "name", "parts": ["name"], "duplicates": true},
          {"name": "category", "parts": ["category"], "duplicates": true},
          {"name": "bidi", "parts": ["bidi"], "duplicates": true},
          {"name": "decomposition", "parts": ["decomposition"], "duplicates": true}]}
JSON

seconds() {  # command...: wall seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
best() {  # the smallest of the arguments
  printf '%s\n' "$@" | sort -g | head -n 1
}

kestro_run() {
  rm -f "$work"/u.MDA "$work"/u.MIN "$work"/u.json
  "$kestro" --quiet create "$work/u" --schema "$work/unicode.json"
  "$kestro" --quiet load "$work/u" "$work/unicode.csv"
}
sqlite_run() {
  rm -f "$work/u.db"
  sqlite3 "$work/u.db" <<SQL
CREATE TABLE chars(code INTEGER, name TEXT, category TEXT, bidi TEXT, decomposition TEXT,
                   combining INTEGER);
.mode csv
.import --skip 1 $work/unicode.csv chars
CREATE UNIQUE INDEX by_code ON chars(code);
CREATE INDEX by_name ON chars(name);
CREATE INDEX by_category ON chars(category);
CREATE INDEX by_bidi ON chars(bidi);
CREATE INDEX by_decomposition ON chars(decomposition);
SQL
}

k=() s=()
for _ in 1 2 3; do
  k+=("$(seconds kestro_run)")
  s+=("$(seconds sqlite_run)")
done
kb=$(best "${k[@]}") sb=$(best "${s[@]}")
"$kestro" verify "$work/u" >/dev/null || { echo "bench/tool_load.sh: kestro verify failed" >&2; exit 1; }
[ "$(sqlite3 "$work/u.db" 'SELECT count(*) FROM chars')" = "$rows" ] ||
  { echo "bench/tool_load.sh: sqlite3 holds a different number of rows" >&2; exit 1; }
printf 'Unicode table, %d rows, 5 keys (best of 3)\n' "$rows"
printf '  kestro load                          %6.2f s  (%s and %s bytes)\n' "$kb" \
  "$(stat -c %s "$work/u.MDA")" "$(stat -c %s "$work/u.MIN")"
printf '  sqlite3 .import + 5 CREATE INDEX     %6.2f s  (%s bytes)\n' "$sb" "$(stat -c %s "$work/u.db")"
printf '  kestro / sqlite3                     %6.2f\n' "$(echo "$kb / $sb" | bc -l)"
