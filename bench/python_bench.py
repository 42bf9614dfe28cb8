#!/usr/bin/env python3
"""The benchmark's workload through Python modules: kestro, sqlite3, lmdb and bsddb3.

N entries with 20-byte keys (the decimal digits of 0..N-1, zero-padded) and 100-byte records (the
key, then 80 bytes of a generator), loaded in the order of a seeded permutation; then lookup (find
the key, read the record), an ordered scan of every key, key -> rank, rank -> key, and delete,
each phase in an order of its own. Every answer is checked. Each module runs in a process of its
own; time is the process's CPU time, in ns per operation.

  bench/python_bench.py                       # N = 10^5 and 10^6, every module
  bench/python_bench.py --n 100000 --modules kestro,lmdb
  bench/python_bench.py --markdown            # the tables as Markdown
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

PHASES = ["load", "lookup", "scan", "keytorank", "ranktokey", "delete"]
TITLES = {
    "load": "load (add record + key)",
    "lookup": "lookup (find + read record)",
    "scan": "ordered scan, per key",
    "keytorank": "key → rank",
    "ranktokey": "rank → key",
    "delete": "delete (key + record)",
}
MODULES = ["kestro", "sqlite3", "lmdb", "bsddb3"]
LINEAR_RANK_SECONDS = 3.0  # a store that counts instead of descending gets this long per rank phase
KESTRO_POOL_BYTES = 64 << 20


def make_key(j):
    return b"%020d" % j


def make_record(j):
    word = (j * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF
    tail = []
    for _ in range(10):
        tail.append(word)
        word = (word * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
    return make_key(j) + struct.pack("<10Q", *tail)


def permutation(n, seed):
    order = list(range(n))
    random.Random(seed).shuffle(order)
    return order


class Kestro:
    ranks = True

    def __init__(self, directory):
        import kestro

        kestro.set_sync_on_close(False)
        kestro.set_page_pool_bytes(KESTRO_POOL_BYTES)  # each buffer sized to its page, as the tool's --cache
        self.task = kestro.Task(directory)
        self.fb = self.task.file_block("BENCH", 100, [20])
        self.fb.journal = False  # no store journals or syncs
        self.fb.create()
        self.fb.open()
        self.idx = self.fb.index(1)

    def load(self, keys, records, order):
        add = self.fb.add  # the record and its key in one call
        for j in order:
            add(records[j], keys[j])

    def lookup(self, keys, order):
        record = self.idx.record  # find the key, read its record: one call
        return [record(keys[j]) for j in order]

    def scan(self):
        return self.idx.keys()

    def key_to_rank(self, keys, order, bounded):
        rank = self.idx.rank
        return [rank(keys[j]) for j in order]

    def rank_to_key(self, order, bounded):
        at = self.idx.at
        return [at(j + 1)[0] for j in order]

    def delete(self, keys, order):
        find, erase, delete = self.idx.find, self.idx.erase, self.fb.delete
        for j in order:
            key = keys[j]
            n = find(key)
            erase(key, n)
            delete(n)

    def count(self):
        keys, records = len(self.idx), self.fb.used_records
        return keys if keys == records else -1

    def checkpoint(self):
        self.fb.flush()

    def close(self):
        self.fb.close()
        self.task.dispose()


class Sqlite:
    ranks = True
    linear_ranks = True

    def __init__(self, directory):
        import sqlite3

        self.db = sqlite3.connect(os.path.join(directory, "bench.db"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=OFF")
        self.db.execute("PRAGMA synchronous=OFF")
        self.db.execute("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB)")

    def phase(self, work):
        self.db.execute("BEGIN")
        try:
            return work()
        finally:
            self.db.execute("COMMIT")

    # A cursor that stays alive keeps its statement out of the statement cache: none is kept.
    def load(self, keys, records, order):
        execute = self.db.execute

        def work():
            for j in order:
                execute("INSERT INTO t VALUES (?, ?)", (keys[j], records[j]))

        self.phase(work)

    def lookup(self, keys, order):
        execute = self.db.execute
        return self.phase(lambda: [execute("SELECT v FROM t WHERE k = ?", (keys[j],)).fetchone()[0] for j in order])

    def scan(self):
        return (row[0] for row in self.db.execute("SELECT k FROM t ORDER BY k"))

    def _bounded(self, order, one):
        out, start = [], time.process_time()
        for j in order:
            out.append(one(j))
            if time.process_time() - start > LINEAR_RANK_SECONDS:
                break
        return out

    def key_to_rank(self, keys, order, bounded):
        execute = self.db.execute
        return self._bounded(order, lambda j: execute("SELECT count(*) FROM t WHERE k < ?", (keys[j],)).fetchone()[0] + 1)

    def rank_to_key(self, order, bounded):
        execute = self.db.execute
        return self._bounded(order, lambda j: execute("SELECT k FROM t ORDER BY k LIMIT 1 OFFSET ?", (j,)).fetchone()[0])

    def delete(self, keys, order):
        execute = self.db.execute

        def work():
            for j in order:
                execute("DELETE FROM t WHERE k = ?", (keys[j],))

        self.phase(work)

    def count(self):
        return self.db.execute("SELECT count(*) FROM t").fetchone()[0]

    def checkpoint(self):
        pass

    def close(self):
        self.db.close()


class Lmdb:
    ranks = False

    def __init__(self, directory):
        import lmdb

        self.env = lmdb.open(os.path.join(directory, "lmdb"), map_size=1 << 36, sync=False, metasync=False)

    def load(self, keys, records, order):
        with self.env.begin(write=True) as txn:
            put = txn.put
            for j in order:
                put(keys[j], records[j])

    def lookup(self, keys, order):
        with self.env.begin() as txn:
            get = txn.get
            return [get(keys[j]) for j in order]

    def scan(self):
        with self.env.begin() as txn:
            yield from txn.cursor().iternext(values=False)

    def delete(self, keys, order):
        with self.env.begin(write=True) as txn:
            delete = txn.delete
            for j in order:
                delete(keys[j])

    def count(self):
        return self.env.stat()["entries"]

    def checkpoint(self):
        self.env.sync(True)

    def close(self):
        self.env.close()


class Bdb:
    ranks = True

    def __init__(self, directory):
        from bsddb3 import db

        self.dbmod = db
        self.db = db.DB()
        self.db.set_flags(db.DB_RECNUM)
        self.db.open(os.path.join(directory, "bench.bdb"), dbtype=db.DB_BTREE, flags=db.DB_CREATE)

    def load(self, keys, records, order):
        put = self.db.put
        for j in order:
            put(keys[j], records[j])

    def lookup(self, keys, order):
        get = self.db.get
        return [get(keys[j]) for j in order]

    def scan(self):
        cursor = self.db.cursor()
        entry = cursor.first(dlen=0, doff=0)
        while entry is not None:
            yield entry[0]
            entry = cursor.next(dlen=0, doff=0)
        cursor.close()

    def key_to_rank(self, keys, order, bounded):
        cursor = self.db.cursor()
        out = []
        for j in order:
            cursor.set(keys[j], dlen=0, doff=0)
            out.append(cursor.get_recno())
        cursor.close()
        return out

    def rank_to_key(self, order, bounded):
        cursor = self.db.cursor()
        out = [cursor.set_recno(j + 1, dlen=0, doff=0)[0] for j in order]
        cursor.close()
        return out

    def delete(self, keys, order):
        delete = self.db.delete
        for j in order:
            delete(keys[j])

    def count(self):
        return self.db.stat()["ndata"]

    def checkpoint(self):
        self.db.sync()

    def close(self):
        self.db.close()


STORES = {"kestro": Kestro, "sqlite3": Sqlite, "lmdb": Lmdb, "bsddb3": Bdb}


def version_of(module):
    if module == "kestro":
        return "0.1.0 (raw level), a pool of 64 MiB in bytes"
    if module == "sqlite3":
        import sqlite3

        return "SQLite " + sqlite3.sqlite_version
    if module == "lmdb":
        import lmdb

        return "py-lmdb %s, LMDB %s" % (lmdb.__version__, ".".join(map(str, lmdb.version())))
    from bsddb3 import db

    return "bsddb3, Berkeley DB %s" % ".".join(map(str, db.version()))


def fail(module, what):
    sys.exit("python_bench: %s: %s" % (module, what))


def run_one(module, n):
    """Runs the workload on one module in this process; the result as a dict."""
    keys = [make_key(j) for j in range(n)]
    records = [make_record(j) for j in range(n)]
    directory = tempfile.mkdtemp(prefix="kestro-pybench-")
    result = {"module": module, "n": n, "version": version_of(module), "phases": {}}
    try:
        store = STORES[module](directory)

        def timed(phase, work, ops=None):
            start = time.process_time()
            answer = work()
            seconds = time.process_time() - start
            result["phases"][phase] = {"seconds": seconds, "ops": n if ops is None else ops(answer)}
            return answer

        order = permutation(n, 1)
        timed("load", lambda: store.load(keys, records, order))
        if store.count() != n:
            fail(module, "holds %d entries after the load, not %d" % (store.count(), n))
        order = permutation(n, 2)
        found = timed("lookup", lambda: store.lookup(keys, order))
        if any(found[i] != records[j] for i, j in enumerate(order)):
            fail(module, "lookup: a wrong record")
        scanned = timed("scan", lambda: list(store.scan()))
        if scanned != keys:
            fail(module, "scan: not every key in order")
        if store.ranks:
            bounded = getattr(store, "linear_ranks", False)
            order = permutation(n, 3)
            ranks = timed("keytorank", lambda: store.key_to_rank(keys, order, bounded), len)
            if any(ranks[i] != order[i] + 1 for i in range(len(ranks))):
                fail(module, "key -> rank: a wrong rank")
            order = permutation(n, 4)
            got = timed("ranktokey", lambda: store.rank_to_key(order, bounded), len)
            if any(got[i] != keys[order[i]] for i in range(len(got))):
                fail(module, "rank -> key: a wrong key")
        store.checkpoint()
        result["file_bytes"] = sum(
            os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(directory) for f in files
        )
        order = permutation(n, 5)
        timed("delete", lambda: store.delete(keys, order))
        if store.count() != 0:
            fail(module, "holds %d entries after the delete" % store.count())
        store.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def ns(result, phase):
    p = result["phases"].get(phase)
    return None if p is None or p["ops"] == 0 else p["seconds"] / p["ops"] * 1e9


def grouped(x):
    return "{:,.0f}".format(x).replace(",", " ")


def tables(results, modules, markdown):
    lines = []
    for n in sorted({r["n"] for r in results}):
        row = {r["module"]: r for r in results if r["n"] == n}
        present = [m for m in modules if m in row]
        head = ["ns per operation, N = %s" % grouped(n)] + present
        body = []
        for phase in PHASES:
            cells = [TITLES[phase]]
            for m in present:
                v = ns(row[m], phase)
                ops = row[m]["phases"].get(phase, {}).get("ops", n)
                cells.append("none" if v is None else grouped(v) + ("" if ops == n else " (%d ops)" % ops))
            body.append(cells)
        lines += render(head, body, markdown)
        lines.append("")
        if "kestro" in row:
            head = ["peer time / kestro time, N = %s" % grouped(n)] + [m for m in present if m != "kestro"]
            body = []
            for phase in PHASES:
                base = ns(row["kestro"], phase)
                cells = [TITLES[phase]]
                for m in head[1:]:
                    v = ns(row[m], phase)
                    cells.append("none" if v is None or base is None else "%.2f" % (v / base))
                body.append(cells)
            lines += render(head, body, markdown)
            lines.append("")
    return lines


def render(head, body, markdown):
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|---" + "|---:" * (len(head) - 1) + "|"]
        return out + ["| " + " | ".join(cells) + " |" for cells in body]
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    fmt = lambda cells: "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(cells))
    return [fmt(head)] + [fmt(cells) for cells in body]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", default="100000,1000000", help="entries, comma-separated (default 10^5 and 10^6)")
    parser.add_argument("--modules", default=",".join(MODULES), help="comma-separated, of " + ", ".join(MODULES))
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--json", metavar="FILE", help="also write every result to FILE")
    parser.add_argument("--child", nargs=2, metavar=("MODULE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child[0], int(args.child[1]))))
        return
    modules = [m for m in args.modules.split(",") if m]
    for m in modules:
        if m not in STORES:
            parser.error("no module %r (%s)" % (m, ", ".join(MODULES)))
    results = []
    for n in [int(x) for x in args.n.split(",")]:
        for m in modules:
            child = subprocess.run([sys.executable, __file__, "--child", m, str(n)], stdout=subprocess.PIPE, check=True)
            results.append(json.loads(child.stdout))
            print("  %s at N = %s done" % (m, grouped(n)), file=sys.stderr)
    print("Python %s; %s" % (sys.version.split()[0], "; ".join(sorted({r["module"] + ": " + r["version"] for r in results}))))
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("\n".join(tables(results, modules, args.markdown)))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
