#!/usr/bin/env bash
# The kestro tool against sqlite3 on the same CSV rows:
#   1. the Unicode character table (every named character, from Python's unicodedata), five keys
#      or five indexes, best of three loads each;
#   2. two million generated rows in random order with three keys (one unique), best of two
#      loads (written through, and with --write-behind), the file sizes, then compact against
#      VACUUM and rebuild;
#   3. one-shot queries on the two-million-row files from a fresh process each: find one key,
#      the rank of a key, the median; best of five.
# Usage: bench/tool_load.sh [KESTRO-BINARY] [ROWS] (default: a Release build in
# build-bench-tool/, 2000000 rows). The machine's load (uptime) is printed with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
kestro=${1:-}
big_rows=${2:-2000000}
if [ -z "$kestro" ]; then
  cmake -S . -B build-bench-tool -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-bench-tool -j "${KESTRO_BUILD_JOBS:-$(nproc)}" --target kestro-cli >/dev/null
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

# --- 2. Two million rows, random order, three keys -----------------------------------------------
python3 - "$work/big.csv" "$big_rows" <<'PY'
import csv, random, sys
random.seed(20)
rows = int(sys.argv[2])
syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "an", "el", "or", "ust", "ber",
             "gin", "hal", "dor", "fen", "mar", "wil"]
def word(n):
    return "".join(random.choice(syllables) for _ in range(n)).capitalize()
cities = [word(random.randint(2, 4)) for _ in range(5000)]
ids = random.sample(range(100000000, 1000000000), rows)
with open(sys.argv[1], "w", newline="", encoding="utf-8") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["id", "name", "city", "score"])
    for i in ids:
        w.writerow([i, word(3) + " " + word(4), random.choice(cities), random.randint(0, 99999)])
PY
cat >"$work/big.json" <<'JSON'
{"recordLength": 48,
 "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
            {"name": "name", "offset": 4, "length": 24, "type": "text"},
            {"name": "city", "offset": 28, "length": 16, "type": "text"},
            {"name": "score", "offset": 44, "length": 4, "type": "uint"}],
 "keys": [{"name": "id", "parts": ["id"]},
          {"name": "name", "parts": ["name"], "duplicates": true},
          {"name": "city", "parts": ["city"], "duplicates": true}]}
JSON
big_kestro() {  # [OPTION...]: the tool's options for the load
  rm -f "$work"/b.MDA "$work"/b.MIN "$work"/b.json
  "$kestro" --quiet create "$work/b" --schema "$work/big.json"
  "$kestro" --quiet "$@" load "$work/b" "$work/big.csv"
}
big_sqlite() {
  rm -f "$work/b.db"
  sqlite3 "$work/b.db" <<SQL
CREATE TABLE people(id INTEGER, name TEXT, city TEXT, score INTEGER);
.mode csv
.import --skip 1 $work/big.csv people
CREATE UNIQUE INDEX by_id ON people(id);
CREATE INDEX by_name ON people(name);
CREATE INDEX by_city ON people(city);
SQL
}
k=() w=() s=()
for _ in 1 2; do
  k+=("$(seconds big_kestro)")
  w+=("$(seconds big_kestro --write-behind)")
  s+=("$(seconds big_sqlite)")
done
bk=$(best "${k[@]}") bw=$(best "${w[@]}") bs=$(best "${s[@]}")
"$kestro" verify "$work/b" >/dev/null || { echo "bench/tool_load.sh: kestro verify failed" >&2; exit 1; }
kestro_bytes=$(($(stat -c %s "$work/b.MDA") + $(stat -c %s "$work/b.MIN")))
compact_kestro() { rm -f "$work"/c.MDA "$work"/c.MIN "$work"/c.json; "$kestro" --quiet compact "$work/b" "$work/c"; }
vacuum_sqlite() { rm -f "$work/c.db"; sqlite3 "$work/b.db" "VACUUM INTO '$work/c.db'"; }
rebuild_kestro() { cp "$work/b.MDA" "$work/r.MDA"; cp "$work/big.json" "$work/r.json"; rm -f "$work/r.MIN"; "$kestro" --quiet rebuild "$work/r"; }
kc=$(best "$(seconds compact_kestro)" "$(seconds compact_kestro)")
sv=$(best "$(seconds vacuum_sqlite)" "$(seconds vacuum_sqlite)")
kr=$(best "$(seconds rebuild_kestro)" "$(seconds rebuild_kestro)")
"$kestro" verify "$work/r" >/dev/null || { echo "bench/tool_load.sh: the rebuilt file block does not verify" >&2; exit 1; }

# --- 3. One-shot queries from a fresh process ----------------------------------------------------
probe_id=$(sed -n "$((big_rows / 3 + 2))p" "$work/big.csv" | cut -d, -f1)
probe_name=$(sed -n "$((big_rows / 5 + 2))p" "$work/big.csv" | cut -d, -f2)
best_of_5() { local t=(); for _ in 1 2 3 4 5; do t+=("$(seconds "$@")"); done; best "${t[@]}"; }
qf_k=$(best_of_5 "$kestro" find "$work/b" "$probe_id" --key id)
qf_s=$(best_of_5 sqlite3 "$work/b.db" "SELECT * FROM people WHERE id = $probe_id")
qr_k=$(best_of_5 "$kestro" rank "$work/b" "$probe_name" --key name)
qr_s=$(best_of_5 sqlite3 "$work/b.db" "SELECT count(*) + 1 FROM people WHERE name < '$probe_name'")
qm_k=$(best_of_5 "$kestro" at "$work/b" 50% --key name)
qm_s=$(best_of_5 sqlite3 "$work/b.db" \
  "SELECT name FROM people ORDER BY name LIMIT 1 OFFSET (SELECT (count(*) - 1) / 2 FROM people)")

printf '\n%d generated rows in random order, 3 keys (best of 2)\n' "$big_rows"
printf '  kestro load                          %6.2f s  (%s bytes)\n' "$bk" "$kestro_bytes"
printf '  kestro --write-behind load           %6.2f s  (records written back in runs)\n' "$bw"
printf '  sqlite3 .import + 3 CREATE INDEX     %6.2f s  (%s bytes)\n' "$bs" "$(stat -c %s "$work/b.db")"
printf '  kestro / sqlite3                     %6.2f\n' "$(echo "$bk / $bs" | bc -l)"
printf '  kestro compact                       %6.2f s  (%s bytes)\n' "$kc" \
  "$(($(stat -c %s "$work/c.MDA") + $(stat -c %s "$work/c.MIN")))"
printf '  sqlite3 VACUUM INTO                  %6.2f s  (%s bytes)\n' "$sv" "$(stat -c %s "$work/c.db")"
printf '  kestro rebuild                       %6.2f s\n' "$kr"
printf '\nOne-shot queries on those files, each from a fresh process (best of 5)\n'
printf '  find one id            kestro %6.3f s   sqlite3 %6.3f s\n' "$qf_k" "$qf_s"
printf '  rank of a name         kestro %6.3f s   sqlite3 %6.3f s\n' "$qr_k" "$qr_s"
printf '  median name            kestro %6.3f s   sqlite3 %6.3f s\n' "$qm_k" "$qm_s"
printf '\nload: %s\n' "$(uptime)"
