"""Shared fixtures: a scratch directory with a registered task, and file blocks made in it."""
import pytest

import kestro


@pytest.fixture
def task(tmp_path):
    with kestro.Task(str(tmp_path)) as t:
        yield t


@pytest.fixture
def block(task):
    """make(record_length, keys) -> an open, empty file block named T."""

    def make(record_length=16, keys=(8,), name="T"):
        fb = task.file_block(name, record_length, keys)
        fb.create()
        fb.open()
        return fb

    return make


@pytest.fixture
def pool():
    """Puts the library-wide pool and record cache back as they were once the test is done."""
    bytes_, buffers, cache = kestro.page_pool_bytes(), kestro.page_pool_size(), kestro.record_cache_size()
    yield
    if bytes_:
        kestro.set_page_pool_bytes(bytes_)
    else:
        kestro.set_page_pool_size(buffers)
    kestro.set_record_cache_size(cache)


# A schema with each kind of key: a unique integer, a folded text key with duplicates, a signed
# integer with duplicates and a composite of a space-padded text and a text.
PEOPLE = {
    "recordLength": 44,
    "fields": [
        {"name": "id", "offset": 0, "length": 4, "type": "uint"},
        {"name": "name", "offset": 4, "length": 24, "type": "text"},
        {"name": "score", "offset": 28, "length": 2, "type": "int"},
        {"name": "city", "offset": 30, "length": 10, "type": "text", "pad": "space"},
        {"name": "tag", "offset": 40, "length": 4, "type": "bytes"},
    ],
    "keys": [
        {"name": "id", "parts": ["id"]},
        {"name": "name", "parts": ["name"], "duplicates": True, "fold": "upper"},
        {"name": "score", "parts": ["score"], "duplicates": True},
        {"name": "city_name", "parts": ["city", "name"], "duplicates": True},
    ],
}

ROWS = [
    {"id": 1, "name": "Becker", "score": 5, "city": "Madrid", "tag": b"a\0\0\0"},
    {"id": 2, "name": "chen", "score": -3, "city": "Rome", "tag": b"b\0\0\0"},
    {"id": 3, "name": "Okafor", "score": 12, "city": "Madrid", "tag": b"c\0\0\0"},
    {"id": 4, "name": "becker", "score": 7, "city": "Oslo", "tag": b"d\0\0\0"},
    {"id": 5, "name": "Zhou", "score": 5, "city": "Madrid", "tag": b"e\0\0\0"},
]


@pytest.fixture
def people(tmp_path):
    """An open, writable file block of PEOPLE holding ROWS as records 1..5."""
    with kestro.create(str(tmp_path / "people"), PEOPLE) as db:
        for row in ROWS:
            db.add(row)
        yield db
