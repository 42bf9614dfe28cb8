"""The typed level: records as dicts through a schema, every key kept in step, lookups by key
value, ranks, slices, percentiles, the histogram, loads and dumps."""
import io
import json
import re

import pytest

import kestro
from conftest import PEOPLE, ROWS


def by(rows, *fields):
    return sorted(rows, key=lambda r: tuple(r[f] for f in fields))


def names(records):
    return [r["name"] for r in records]


class TestRecords:
    def test_round_trip_and_numbers(self, people):
        assert len(people) == 5 and people[3] == ROWS[2] and people.get(9) is None
        assert list(people) == ROWS and [n for n, _ in people.items()] == [1, 2, 3, 4, 5]
        del people[2]
        assert (2 in people, len(people), people.add(ROWS[1])) == (False, 4, 2)  # the number comes back

    def test_iteration_sees_deletes_and_updates_made_while_it_runs(self, people):
        seen = []
        for record in people:
            seen.append((record["id"], record["score"]))
            if record["id"] == 1:
                del people[3], people[5]
                people.update(4, score=99)
                assert people.add(dict(ROWS[2], id=30)) == 5  # number 5 comes back, ahead of the walk
        assert seen == [(1, 5), (2, -3), (4, 99), (30, 12)]

    def test_missing_record_is_a_key_error(self, people):
        del people[4]
        for n in (0, 4, 99):
            with pytest.raises(KeyError):
                people[n]

    def test_update_moves_the_keys_that_change(self, people):
        people.update(1, name="Adams", score=100)
        assert people[1] == dict(ROWS[0], name="Adams", score=100)
        assert people.index("name").find("ADAMS") == 1 and "Becker" in people.index("name")
        assert people.index("score").key_at(5) == 100 and people.index("city_name").find(("Madrid", "Adams")) == 1
        assert all(people.index(k).verify() == "" for k in people.keys)

    def test_named_tuple_rows(self, people, tmp_path):
        people.close()
        with kestro.open(str(tmp_path / "people"), rows="namedtuple") as db:
            row = db[1]
            assert (row.name, row.score, row._fields) == ("Becker", 5, tuple(PEOPLE_FIELDS))

    def test_text_bytes_that_are_not_utf8_come_back(self, people):
        n = people.add(dict(ROWS[0], id=10, name=b"caf\xe9".decode("utf-8", "surrogateescape")))
        assert people[n]["name"].encode("utf-8", "surrogateescape") == b"caf\xe9"


PEOPLE_FIELDS = [f["name"] for f in PEOPLE["fields"]]


class TestKeys:
    def test_lookups(self, people):
        name, ident = people.index("name"), people.index("id")
        assert ident[3] == ROWS[2] and ident.get(9, "none") == "none" and 9 not in ident
        assert names(name.find_all("BECKER")) == ["Becker", "becker"]  # folded: one key
        assert name["becker"] == ROWS[0] and name.find("zhou") == 5
        with pytest.raises(KeyError) as caught:
            name["Nobody"]
        assert (caught.value.name, caught.value.error_class, caught.value.path) == ("ErrKeyNotFound", 1, people.path)
        assert names(people.index("city_name").find_all("Madrid")) == ["Becker", "Okafor", "Zhou"]
        assert people.index("city_name").find_all(("Madrid", "Okafor")) == [ROWS[2]]

    @pytest.mark.parametrize(
        "key, lo, hi, reverse, expected",
        [
            ("score", None, None, False, [2, 1, 5, 4, 3]),
            ("score", 5, 7, False, [1, 5, 4]),
            ("score", -100, 0, True, [2]),
            ("score", 6, None, True, [3, 4]),
            ("name", "b", "c", False, [1, 4, 2]),  # folded, hi a prefix: "c" takes in "CHEN"
            ("name", "C", "O", True, [3, 2]),
            ("city_name", ("Madrid", "C"), ("Madrid", "P"), False, [3]),
            ("city_name", "O", "Rome", False, [4, 2]),
            ("id", 2, 3, False, [2, 3]),
        ],
    )
    def test_range(self, people, key, lo, hi, reverse, expected):
        idx = people.index(key)
        assert [r["id"] for r in idx.range(lo, hi, reverse)] == expected
        assert [n for _, n in idx.entries(lo, hi, reverse)] == expected

    def test_ranks_positions_and_percentiles(self, people):
        score = people.index("score")
        ordered = by(ROWS, "score", "id")
        assert list(score) == ordered and list(reversed(score)) == ordered[::-1]
        assert [score.rank(v) for v in (-3, 5, 6, 7, 12, 13)] == [1, 2, 4, 4, 5, 6]
        assert (score.at(1), score.at(5), score.at(0), score.at(6)) == (ordered[0], ordered[4], None, None)
        for s in (slice(1, 3), slice(None, None, -1), slice(-2, None), slice(0, 5, 2), slice(4, 1)):
            assert score[s] == ordered[s]
        assert [score.percentile(q) for q in (0, 0.25, 0.5, 0.99, 1)] == [-3, 5, 5, 12, 12]
        with pytest.raises(kestro.InputError):
            score.percentile(1.5)

    def test_histogram_and_stats(self, people):
        stats = people.index("score").stats(buckets=3)
        assert (stats["count"], stats["min"], stats["median"], stats["max"]) == (5, -3, 5, 12)
        assert stats["histogram"] == [(-3, 2, 1), (2, 7, 2), (7, 12, 2)]
        buckets = people.index("name").histogram(20)
        assert sum(b.count for b in buckets) == 5 and buckets[0].low == "BECKER" and buckets[-1].high == "ZHOU"

    def test_a_unique_key_refuses_and_nothing_changes(self, people):
        with pytest.raises(kestro.InputError) as caught:
            people.add(dict(ROWS[0], name="Other"))
        assert (caught.value.name, caught.value.code) == ("ErrDuplicateKey", 10230)
        with pytest.raises(kestro.InputError):
            people.update(2, id=1)
        assert list(people) == ROWS and len(people.index("name")) == 5
        assert people.index("name").find("Other") is None and people.index("id")[2] == ROWS[1]


def test_values_that_do_not_fit_change_nothing(people, tmp_path):
    people.close()
    files = {f: (tmp_path / f).read_bytes() for f in ("people.MDA", "people.MIN")}
    people = kestro.open(str(tmp_path / "people"), "w")
    cases = [
        (dict(ROWS[0], id=9, name="x" * 25), kestro.InputError, "field name: 25 bytes, the field holds 24"),
        (dict(ROWS[0], id=2**32), kestro.InputError, "field id: 4294967296 does not fit 4 bytes"),
        (dict(ROWS[0], id=9, score=-40000), kestro.InputError, "field score: -40000 does not fit 2 bytes"),
        (dict(ROWS[0], id="9"), TypeError, "field id: an integer field takes int, not str"),
        (dict(ROWS[0], id=9, tag="text"), TypeError, "field tag: a bytes field takes bytes"),
        ({k: v for k, v in ROWS[0].items() if k != "city"}, kestro.InputError, "field city: missing"),
        (dict(ROWS[0], id=9, town="Rome"), kestro.InputError, 'no field named "town"'),
        ([("id", 1)], TypeError, "a record is a mapping"),
    ]
    for record, error, message in cases:
        with pytest.raises(error, match=message.replace("(", r"\(")) as caught:
            people.add(record)
        assert people.path in str(caught.value)
    with pytest.raises(kestro.InputError, match="field name: 25 bytes"):
        people.update(1, name="y" * 25)
    with pytest.raises(kestro.InputError, match="key name: field name: 25 bytes"):
        people.index("name").find("z" * 25)
    with pytest.raises(kestro.InputError, match=r'no key named "town" \(the keys: id, name, score, city_name\)'):
        people.index("town")
    assert list(people) == ROWS
    people.close()
    assert {f: (tmp_path / f).read_bytes() for f in files} == files


def test_a_read_only_open_refuses_every_change(people, tmp_path):
    people.close()
    files = {f: (tmp_path / f).read_bytes() for f in ("people.MDA", "people.MIN")}
    with kestro.open(str(tmp_path / "people"), "r") as db:
        for change in (
            lambda: db.add(dict(ROWS[0], id=9)),
            lambda: db.update(1, score=0),
            lambda: db.delete(1),
            lambda: db.load([dict(ROWS[0], id=9)]),
            lambda: db.flush(),
        ):
            with pytest.raises(kestro.ReadOnlyError):
                change()
        assert list(db) == ROWS
    assert {f: (tmp_path / f).read_bytes() for f in files} == files


def test_closed_database_and_unopenable_paths(people, tmp_path):
    idx = people.index("id")
    people.close()
    with pytest.raises(kestro.Failure, match="ErrNotOpen"):
        people[1]
    with pytest.raises(kestro.Failure, match="ErrNotOpen"):
        len(idx)
    with pytest.raises(kestro.SchemaError, match="no schema"):
        kestro.open(str(tmp_path / "absent"))
    with pytest.raises(kestro.Failure) as caught:
        kestro.open(str(tmp_path / "absent"), schema=PEOPLE)
    assert caught.value.path.endswith("absent") and caught.value.error_class == 4
    with pytest.raises(kestro.Failure, match="ErrFileExists"):
        kestro.create(str(tmp_path / "people"), PEOPLE)
    with pytest.raises(ValueError, match="at most 12 bytes"):
        kestro.open(str(tmp_path / "a_name_too_long"))
    with pytest.raises(kestro.SchemaError, match="past the record length 10"):
        kestro.create(str(tmp_path / "bad"), dict(PEOPLE, recordLength=10))


def test_a_schema_that_does_not_fit_the_files(people, tmp_path):
    people.close()
    other = json.loads(json.dumps(PEOPLE))
    other["keys"][0]["duplicates"] = True
    with pytest.raises(kestro.SchemaError, match="duplicates"):
        kestro.open(str(tmp_path / "people"), schema=other)


def test_a_damaged_file_is_reported(people, tmp_path):
    people.close()
    index = tmp_path / "people.MIN"
    index.write_bytes(index.read_bytes()[:100])
    with pytest.raises(kestro.Failure) as caught:
        with kestro.open(str(tmp_path / "people")) as db:
            db.index("name").verify() or list(db.index("name"))
    assert caught.value.path.endswith("people") and caught.value.name.startswith("Err")


CSV = "id,name,score,city,extra\n1,Becker,5,Madrid,x\n2,chen,-3,Rome,y\nnot,a,number,,\n3,Okafor,12,Madrid,z\n1,Dup,0,X,w\n4,short\n"


class TestLoadAndDump:
    def test_csv_load_reports_each_refused_line(self, tmp_path):
        (tmp_path / "in.csv").write_text(CSV)
        with kestro.create(str(tmp_path / "p"), PEOPLE) as db:
            summary = db.load(str(tmp_path / "in.csv"), max_errors=-1)
            assert (summary.loaded, summary.refused, summary.short_rows, summary.ignored) == (4, 2, 1, ["extra"])
            assert summary.problems[0].startswith(str(tmp_path / "in.csv") + ":4: ") and ":6: key id" in summary.problems[1]
            assert [r["name"] for r in db] == ["Becker", "chen", "Okafor", "short"]
            assert db.index("id")[4] == {"id": 4, "name": "short", "score": 0, "city": "", "tag": b"\0" * 4}

    def test_a_load_stops_at_the_first_refused_row_by_default(self, tmp_path):
        (tmp_path / "in.csv").write_text(CSV)
        with kestro.create(str(tmp_path / "p"), PEOPLE) as db:
            with pytest.raises(kestro.InputError, match=r"in.csv:4: .*\(2 records loaded before it\)"):
                db.load(str(tmp_path / "in.csv"))
            assert len(db) == 2 and db.index("id").verify() == ""

    @pytest.mark.parametrize("max_errors", [-1, 0, 1])
    def test_a_sorted_build_refuses_as_row_by_row_adds_do(self, tmp_path, max_errors):
        # Into an empty file block the indexes are built in one sorted pass at the end; into one
        # that holds a record, keys go in row by row. Both keep and refuse the same rows.
        rows = ["id,name,score,city,tag", "9,Seed,0,X,00"] + [
            "%d,n%d,%d,c,00" % (12 if i in (15, 22, 30) else 9 if i == 25 else i, i, i) for i in range(10, 40)
        ] + ["bad,row,x,,"]
        (tmp_path / "in.csv").write_text("\n".join(rows) + "\n")
        outcomes = []
        for seeded in (False, True):
            with kestro.create(str(tmp_path / ("s%d" % seeded)), PEOPLE) as db:
                if seeded:
                    db.add(dict(ROWS[0], id=1000))
                try:
                    summary = db.load(str(tmp_path / "in.csv"), max_errors=max_errors)
                    problems = summary.problems
                except kestro.InputError as e:
                    problems = [str(e)]
                ids = sorted(r["id"] for r in db if r["id"] != 1000)
                assert all(db.index(k).verify() == "" and len(db.index(k)) == len(db) for k in db.keys)
                outcomes.append((ids, [re.search(r"in\.csv:(\d+): ", p).group(1) for p in problems]))
        assert outcomes[0] == outcomes[1]
        expected_lines = {-1: ["8", "15", "18", "23", "33"], 0: ["8"], 1: ["15"]}[max_errors]
        assert outcomes[0][1] == expected_lines and (max_errors != 0 or outcomes[0][0] == [9, *range(10, 15)])

    @pytest.mark.parametrize("format, name", [("csv", "out.csv"), ("jsonl", "out.jsonl")])
    def test_dump_loads_back_the_same(self, people, tmp_path, format, name):
        people.dump(str(tmp_path / name), format)
        with kestro.create(str(tmp_path / "copy"), PEOPLE) as copy:
            assert copy.load(str(tmp_path / name)).loaded == 5
            assert list(copy) == ROWS

    def test_dump_in_key_order_to_a_file_object(self, people):
        out = io.StringIO()
        assert people.dump(out, "csv", key="score") == 5
        lines = out.getvalue().splitlines()
        assert lines[0] == "id,name,score,city,tag" and [line.split(",")[0] for line in lines[1:]] == ["2", "1", "5", "4", "3"]

    def test_rows_from_an_iterable(self, tmp_path):
        with kestro.create(str(tmp_path / "p"), PEOPLE) as db:
            rows = [dict(r) for r in ROWS] + [dict(ROWS[0], name="x" * 30)]
            summary = db.load(iter(rows), max_errors=-1)
            assert (summary.loaded, summary.refused) == (5, 1) and "row 6: field name" in summary.problems[0]
            assert list(db) == ROWS


@pytest.mark.parametrize(
    "cache, pool_bytes, buffers",
    [("2M", 2 << 20, None), (3 << 20, 3 << 20, None), ("1K", 0, 10)],
)
def test_cache_gives_the_pool_its_bytes(pool, tmp_path, cache, pool_bytes, buffers):
    with kestro.create(str(tmp_path / "p"), PEOPLE, cache=cache) as db:
        db.add(ROWS[0])
        assert kestro.page_pool_bytes() == pool_bytes
        if buffers is not None:
            assert kestro.page_pool_size() == buffers
    with kestro.open(str(tmp_path / "p"), cache=None) as db:  # None leaves the pool as it is
        assert len(db) == 1 and kestro.page_pool_bytes() == pool_bytes


class TestWriteBehind:
    """write_behind= and record_cache= of open() and create(), and Database.write_behind."""

    def test_records_stay_out_of_the_data_file_until_a_flush(self, pool, tmp_path):
        kestro.set_record_cache_size(0)
        data = tmp_path / "p.MDA"
        with kestro.create(str(tmp_path / "p"), PEOPLE, write_behind=True) as db:
            assert db.write_behind is True
            assert kestro.record_cache_size() == 4 << 20  # taken, as none was in force
            before = data.stat().st_size
            numbers = [db.add(row) for row in ROWS]
            assert data.stat().st_size == before
            assert [db[n] for n in numbers] == ROWS and db.index("name").find("BECKER") == 1
            db.flush()
            assert data.stat().st_size == before + len(ROWS) * PEOPLE["recordLength"]
            db.add(dict(ROWS[0], id=99))
            db.write_behind = False  # writes what is held back first
            assert db.write_behind is False
            assert data.stat().st_size == before + (len(ROWS) + 1) * PEOPLE["recordLength"]
        with kestro.open(str(tmp_path / "p")) as db:
            assert len(db) == len(ROWS) + 1 and db.write_behind is False

    @pytest.mark.parametrize(
        "options, held",
        [
            ({"write_behind": True, "record_cache": 0}, False),  # no cache: written through
            ({"write_behind": True, "record_cache": "1M"}, True),
            ({"record_cache": "1M"}, False),  # a cache alone holds nothing
        ],
    )
    def test_a_record_is_held_only_with_write_behind_and_a_cache(self, pool, tmp_path, options, held):
        kestro.create(str(tmp_path / "p"), PEOPLE).close()
        data = tmp_path / "p.MDA"
        before = data.stat().st_size
        with kestro.open(str(tmp_path / "p"), "w", **options) as db:
            assert kestro.record_cache_size() == _size_of(options["record_cache"])
            db.add(ROWS[0])
            assert (data.stat().st_size == before) is held
        with kestro.open(str(tmp_path / "p")) as db:
            assert list(db) == [ROWS[0]]

    @pytest.mark.parametrize(
        "options, error, message",
        [
            ({"record_cache": "12X"}, ValueError, "record_cache is a size such as"),
            ({"record_cache": -1}, ValueError, "record_cache must be at least 0 bytes"),
            ({"record_cache": True}, TypeError, "record_cache is a size in bytes"),
            ({"record_cache": "100000G"}, kestro.Failure, r"p: record_cache=107374182400000: ErrNoPageMemory"),
            ({"cache": "100000G"}, kestro.Failure, r"p: cache=107374182400000: ErrNoPageMemory"),
            # The cache it could give goes back as the pool is refused.
            ({"cache": "100000G", "record_cache": "1M"}, kestro.Failure, r"p: cache=107374182400000"),
            ({"cache": 0}, ValueError, "cache must be at least 1 bytes"),
        ],
    )
    def test_sizes_refused_open_and_make_nothing(self, pool, tmp_path, options, error, message):
        sizes = (kestro.page_pool_bytes(), kestro.page_pool_size(), kestro.record_cache_size())
        with pytest.raises(error, match=message):
            kestro.create(str(tmp_path / "p"), PEOPLE, **options)
        assert not (tmp_path / "p.MDA").exists() and not (tmp_path / "p.json").exists()
        assert (kestro.page_pool_bytes(), kestro.page_pool_size(), kestro.record_cache_size()) == sizes

    def test_a_cache_in_force_is_kept_while_another_file_block_is_open(self, pool, tmp_path):
        kestro.set_record_cache_size(1 << 20)
        with kestro.create(str(tmp_path / "a"), PEOPLE):
            with kestro.create(str(tmp_path / "b"), PEOPLE, record_cache="8M", write_behind=True) as b:
                assert kestro.record_cache_size() == 1 << 20 and b.write_behind is True


def _size_of(text):
    return int(text[:-1]) << 20 if isinstance(text, str) else text
