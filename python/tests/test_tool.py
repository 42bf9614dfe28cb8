"""The typed level against the kestro tool on the same files: what one writes the other reads
the same way (records, key order, ranks, the histogram)."""
import json
import os
import pathlib
import subprocess

import pytest

import kestro
from conftest import PEOPLE, ROWS


def find_tool():
    given = os.environ.get("KESTRO_TOOL")
    if given:
        return given
    built = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kestro" / "kestro"
    return str(built) if built.exists() else None


TOOL = find_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason="no kestro tool: set KESTRO_TOOL or build build/")


def tool(*args, expect=0):
    done = subprocess.run([TOOL, "--quiet", *args], capture_output=True, text=True)
    assert done.returncode == expect, done.stderr
    return done.stdout


CSV_ROWS = ["id,name,score,city,tag"] + [
    "%d,%s,%d,%s,%s" % (r["id"], r["name"], r["score"], r["city"], r["tag"].hex()) for r in ROWS
]


def test_a_file_block_written_by_python_reads_the_same_in_the_tool(people, tmp_path):
    people.update(3, score=-7)
    del people[2]
    people.close()
    path = str(tmp_path / "people")
    tool("verify", path)
    dumped = tool("dump", path, "--format", "csv").splitlines()
    with kestro.open(path) as db:
        assert dumped == [CSV_ROWS[0]] + [
            "%d,%s,%d,%s,%s" % (r["id"], r["name"], r["score"], r["city"], r["tag"].hex()) for r in db
        ]
        for key, value in [("name", "BECKER"), ("score", "5"), ("city_name", "Madrid,Zhou")]:
            line = tool("rank", path, "--key", key, value).splitlines()[0]
            python_value = int(value) if key == "score" else tuple(value.split(",")) if "," in value else value
            assert ("rank %d " % db.index(key).rank(python_value)) in line
        stats = json.loads(tool("stats", path, "--key", "score", "--json", "--buckets", "4"))
        ours = db.index("score").stats(buckets=4)
        assert [(b["from"]["score"], b["to"]["score"], b["count"]) for b in stats["histogram"]] == ours["histogram"]
        assert {f: stats[f]["score"] for f in ("min", "p25", "median", "p75", "p90", "p99", "max")} == {
            f: ours[f] for f in ("min", "p25", "median", "p75", "p90", "p99", "max")
        }


def test_a_file_block_written_by_the_tool_reads_the_same_in_python(tmp_path):
    (tmp_path / "schema.json").write_text(json.dumps(PEOPLE))
    (tmp_path / "in.csv").write_text("\n".join(CSV_ROWS) + "\n")
    path = str(tmp_path / "people")
    tool("create", path, "--schema", str(tmp_path / "schema.json"))
    tool("load", path, str(tmp_path / "in.csv"))
    tool("delete", path, "--key", "id", "4")
    with kestro.open(path) as db:
        assert list(db) == [r for r in ROWS if r["id"] != 4]
        name = db.index("name")
        at = tool("at", path, "--key", "name", "2").splitlines()[0]
        assert "record %d" % name.find(name.key_at(2)) in at and len(name) == 4
        assert [r["id"] for r in db.index("city_name").range("Madrid", "Madrid")] == [1, 3, 5]
        found = tool("find", path, "--key", "city_name", "Madrid", "--format", "json").splitlines()
        assert [json.loads(line)["record"] for line in found] == [1, 3, 5]


def test_the_tools_load_and_the_modules_load_make_the_same_files(tmp_path):
    (tmp_path / "schema.json").write_text(json.dumps(PEOPLE))
    (tmp_path / "in.csv").write_text("\n".join(CSV_ROWS) + "\n")
    tool("create", str(tmp_path / "bytool"), "--schema", str(tmp_path / "schema.json"))
    tool("load", str(tmp_path / "bytool"), str(tmp_path / "in.csv"))
    with kestro.create(str(tmp_path / "bypy"), PEOPLE) as db:
        db.load(str(tmp_path / "in.csv"))
    for ext in ("MDA", "MIN", "json"):
        assert (tmp_path / ("bytool." + ext)).read_bytes() == (tmp_path / ("bypy." + ext)).read_bytes(), ext
