"""A stateful test of the typed level against an ordered model: adds, updates, deletes, lookups,
ranks and range scans on four indexes (unique and with duplicates, folded and not, one of two
fields), with close and reopen in between. The model builds every key itself."""
import struct

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import kestro

SCHEMA = {
    "recordLength": 12,
    "fields": [
        {"name": "id", "offset": 0, "length": 2, "type": "uint"},
        {"name": "name", "offset": 2, "length": 5, "type": "text"},
        {"name": "tag", "offset": 7, "length": 3, "type": "text"},
        {"name": "n", "offset": 10, "length": 1, "type": "int"},
        {"name": "spare", "offset": 11, "length": 1, "type": "uint"},
    ],
    "keys": [
        {"name": "id", "parts": ["id"]},
        {"name": "name", "parts": ["name"], "duplicates": True, "fold": "upper"},
        {"name": "tag", "parts": ["tag"]},
        {"name": "grp", "parts": ["name", "n"], "duplicates": True},
    ],
}
KEYS = ["id", "name", "tag", "grp"]
UNIQUE = {"id", "tag"}

ids = st.integers(0, 40)
names = st.text("aAbB ", min_size=0, max_size=5)
tags = st.text("xyXY", min_size=1, max_size=3)
ns = st.integers(-3, 3)


def key_of(index, r):
    """The key bytes the library holds for record r in an index. A text field's value reads back
    without trailing spaces, but a text part that is not the last of a key keeps its whole width:
    r["raw"] is the name as it was stored."""
    name = r.get("raw", r["name"]).encode()
    if index == "id":
        return struct.pack(">H", r["id"])
    if index == "name":
        return name.rstrip(b" \0").upper()
    if index == "tag":
        return r["tag"].encode()
    return name.ljust(5, b"\0") + bytes([(r["n"] + 128) & 0xFF])


def prefix_end(key):
    key = key.rstrip(b"\xff")
    return key[:-1] + bytes([key[-1] + 1]) if key else None


class Model(RuleBasedStateMachine):
    @initialize()
    def start(self):
        import tempfile

        self.dir = tempfile.mkdtemp()
        self.path = self.dir + "/m"
        self.db = kestro.create(self.path, SCHEMA, cache=None)
        self.records = {}  # number -> record as the module gives it back
        self.raw = {}  # number -> the name as it was given
        self.free = []  # numbers deleted, the last first to be reused
        self.last = 0

    def teardown(self):
        if hasattr(self, "db"):
            self.db.close()
            import shutil

            shutil.rmtree(self.dir, ignore_errors=True)

    def stored(self, n):
        return dict(self.records[n], raw=self.raw[n])

    def entries(self, index):
        return sorted((key_of(index, self.stored(n)), n) for n in self.records)

    def clashes(self, record, skip=None):
        return any(
            key_of(k, record) == key_of(k, self.stored(n)) for k in UNIQUE for n in self.records if n != skip
        )

    @rule(i=ids, name=names, tag=tags, n=ns)
    def add(self, i, name, tag, n):
        record = {"id": i, "name": name.rstrip(" "), "tag": tag, "n": n, "spare": 0}
        if self.clashes(dict(record, raw=name)):
            try:
                self.db.add(dict(record, name=name))
            except kestro.InputError as e:
                assert e.name == "ErrDuplicateKey"
            else:
                raise AssertionError("a duplicate in a unique key was taken")
            return
        expected = self.free.pop() if self.free else self.last + 1
        assert self.db.add(dict(record, name=name)) == expected
        self.last = max(self.last, expected)
        self.records[expected] = record
        self.raw[expected] = name

    @precondition(lambda self: self.records)
    @rule(data=st.data())
    def delete(self, data):
        n = data.draw(st.sampled_from(sorted(self.records)))
        del self.db[n]
        del self.records[n], self.raw[n]
        self.free.append(n)

    @precondition(lambda self: self.records)
    @rule(data=st.data(), name=names, tag=tags)
    def update(self, data, name, tag):
        n = data.draw(st.sampled_from(sorted(self.records)))
        changed = dict(self.records[n], name=name.rstrip(" "), tag=tag)
        if self.clashes(dict(changed, raw=name), skip=n):
            try:
                self.db.update(n, name=name, tag=tag)
            except kestro.InputError:
                return
            raise AssertionError("an update that clashes in a unique key was taken")
        self.db.update(n, name=name, tag=tag)
        self.records[n] = changed
        self.raw[n] = name

    @rule(i=ids)
    def lookup_unique(self, i):
        want = [r for r in self.records.values() if r["id"] == i]
        assert self.db.index("id").get(i) == (want[0] if want else None)

    @rule(name=names)
    def find_duplicates(self, name):
        folded = name.encode().rstrip(b" \0").upper()
        want = [self.records[n] for k, n in self.entries("name") if k == folded]
        assert self.db.index("name").find_all(name) == want

    @rule(index=st.sampled_from(KEYS), data=st.data())
    def ranks(self, index, data):
        entries = self.entries(index)
        probe = {"id": data.draw(ids), "name": data.draw(names), "tag": data.draw(tags), "n": data.draw(ns)}
        value = {"id": probe["id"], "name": probe["name"], "tag": probe["tag"],
                 "grp": (probe["name"], probe["n"])}[index]
        key = key_of(index, probe)
        assert self.db.index(index).rank(value) == 1 + sum(1 for k, _ in entries if k < key)
        if entries:
            rank = data.draw(st.integers(1, len(entries)))
            assert self.db.index(index).at(rank) == self.records[entries[rank - 1][1]]
        assert self.db.index(index).at(len(entries) + 1) is None

    @rule(lo=st.none() | names, hi=st.none() | names, reverse=st.booleans())
    def scan(self, lo, hi, reverse):
        folded = lambda v: v.encode().rstrip(b" \0").upper()
        beyond = None if hi is None else prefix_end(folded(hi))
        want = [n for k, n in self.entries("name")
                if (lo is None or k >= folded(lo)) and (hi is None or beyond is None or k < beyond)]
        got = [n for _, n in self.db.index("name").entries(lo, hi, reverse)]
        assert got == (want[::-1] if reverse else want)

    @rule()
    def reopen(self):
        self.db.close()
        self.db = kestro.open(self.path, "w", cache=None)

    @invariant()
    def counts(self):
        assert len(self.db) == len(self.records)
        assert all(len(self.db.index(k)) == len(self.records) for k in KEYS)
        assert dict(self.db.items()) == self.records


Model.TestCase.settings = settings(max_examples=100, stateful_step_count=40, deadline=None,
                                   suppress_health_check=[HealthCheck.too_slow])
TestModel = Model.TestCase
