#!/usr/bin/env python3
"""The typed layer's load from CSV and dump to CSV against the kestro tool's `load` and `dump` on
the same file: the Unicode character table (every named character, from unicodedata) with five
keys, best of three runs each (the load with its create). Usage: bench/python_load.py
[KESTRO-TOOL] (default build-bench-tool/tools/kestro/kestro)."""
import csv
import json
import os
import subprocess
import sys
import tempfile
import time
import unicodedata

import kestro

SCHEMA = {
    "recordLength": 84,
    "fields": [
        {"name": "code", "offset": 0, "length": 4, "type": "uint"},
        {"name": "name", "offset": 4, "length": 48, "type": "text"},
        {"name": "category", "offset": 52, "length": 2, "type": "text"},
        {"name": "bidi", "offset": 54, "length": 4, "type": "text"},
        {"name": "decomposition", "offset": 58, "length": 24, "type": "text"},
        {"name": "combining", "offset": 82, "length": 2, "type": "uint"},
    ],
    "keys": [
        {"name": "code", "parts": ["code"]},
        {"name": "name", "parts": ["name"], "duplicates": True},
        {"name": "category", "parts": ["category"], "duplicates": True},
        {"name": "bidi", "parts": ["bidi"], "duplicates": True},
        {"name": "decomposition", "parts": ["decomposition"], "duplicates": True},
    ],
}


def write_table(path):
    rows = 0
    with open(path, "w", newline="", encoding="utf-8") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["code", "name", "category", "bidi", "decomposition", "combining"])
        for cp in range(0x110000):
            name = unicodedata.name(chr(cp), "")
            if name:
                w.writerow([cp, name[:48], unicodedata.category(chr(cp)), unicodedata.bidirectional(chr(cp)),
                            unicodedata.decomposition(chr(cp))[:24], unicodedata.combining(chr(cp))])
                rows += 1
    return rows


def best(run):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "build-bench-tool/tools/kestro/kestro"
    work = tempfile.mkdtemp(prefix="kestro-pyload-")
    table, schema = os.path.join(work, "unicode.csv"), os.path.join(work, "unicode.json")
    rows = write_table(table)
    with open(schema, "w") as f:
        json.dump(SCHEMA, f)

    def clear(name):
        for ext in ("MDA", "MIN", "json"):
            if os.path.exists(os.path.join(work, name + "." + ext)):
                os.remove(os.path.join(work, name + "." + ext))

    def by_tool():
        clear("t")
        subprocess.run([tool, "--quiet", "create", os.path.join(work, "t"), "--schema", schema], check=True)
        subprocess.run([tool, "--quiet", "load", os.path.join(work, "t"), table], check=True)

    def by_module():
        clear("p")
        with kestro.create(os.path.join(work, "p"), SCHEMA) as db:
            assert db.load(table).loaded == rows

    t, p = best(by_tool), best(by_module)
    same = all(open(os.path.join(work, "t." + e), "rb").read() == open(os.path.join(work, "p." + e), "rb").read()
               for e in ("MDA", "MIN"))

    def dump_tool():
        with open(os.path.join(work, "t.csv"), "w") as out:
            subprocess.run([tool, "--quiet", "dump", os.path.join(work, "t"), "--format", "csv"], check=True,
                           stdout=out)

    def dump_module():
        with kestro.open(os.path.join(work, "p")) as db:
            assert db.dump(os.path.join(work, "p.csv")) == rows

    dt, dp = best(dump_tool), best(dump_module)
    dumps_same = open(os.path.join(work, "t.csv"), "rb").read() == open(os.path.join(work, "p.csv"), "rb").read()
    print("Unicode table, %d rows, 5 keys (best of 3, wall clock); load average %s" %
          (rows, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("  kestro load (the tool)         %6.2f s" % t)
    print("  db.load(csv) (Python module)   %6.2f s" % p)
    print("  module / tool                  %6.2f   (files byte for byte the same: %s)" % (p / t, same))
    print("  kestro dump --format csv       %6.2f s" % dt)
    print("  db.dump(path) (Python module)  %6.2f s" % dp)
    print("  module / tool                  %6.2f   (the same CSV: %s)" % (dp / dt, dumps_same))
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
