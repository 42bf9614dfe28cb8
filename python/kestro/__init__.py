"""kestro: fixed-length records and counted B-tree key indexes in a pair of files, from Python.

Two levels:

* Typed, through a schema (the JSON the kestro tool reads, kept as NAME.json beside the files)::

      import kestro
      with kestro.create("data/people", schema) as db:     # or kestro.open("data/people", "w")
          n = db.add({"id": 7, "name": "Becker, Chloe", "city": "Madrid"})
          by_name = db.index("name")
          by_name["Becker, Chloe"]            # the first record with that key (KeyError if none)
          by_name.rank("Becker, Chloe")        # one descent, not a count
          by_name[1000:1010]                   # records by position in key order
          by_name.percentile(0.99)             # the key value at the 99th percentile

* Raw, as the C++ layer has it: kestro.Task, kestro.FileBlock and kestro.Index with byte records
  and byte keys, for files without a schema and for callers that want the C interface's exact
  behaviour.

Errors are exceptions: kestro.Error with .code, .name, .error_class, .text and .path, and its
subclasses: Failure (the library or the C++ layer failed or refused), KeyResult (a KeyError: an
absent key or record looked up with []), InputError (a ValueError: a value that does not fit),
SchemaError and ReadOnlyError. Ordinary answers ("no such key", "end of the index") are None, a
KeyError from [] or the end of an iterator. The GIL is let go around library calls.
"""
import collections
import json
import os
import re

from . import _kestro
from ._kestro import (  # noqa: F401
    Error,
    Failure,
    FileBlock,
    Index,
    InputError,
    Iterator,
    KeyResult,
    ReadOnlyError,
    SchemaError,
    Task,
    error_name,
    error_text,
    page_buffer_bytes,
    page_pool_bytes,
    page_pool_size,
    pool_counters,
    record_cache_size,
    reset_pool_counters,
    set_page_pool_bytes,
    set_page_pool_size,
    set_record_cache_size,
    set_sync_on_close,
)

__all__ = [
    "open", "create", "Database", "TypedIndex", "Bucket", "LoadSummary",
    "Task", "FileBlock", "Index",
    "Error", "Failure", "KeyResult", "InputError", "SchemaError", "ReadOnlyError",
    "set_sync_on_close", "set_page_pool_size", "page_pool_size", "page_buffer_bytes",
    "set_page_pool_bytes", "page_pool_bytes", "set_record_cache_size", "record_cache_size",
    "pool_counters", "reset_pool_counters", "error_name", "error_text",
]

Bucket = collections.namedtuple("Bucket", "low high count")
Bucket.__doc__ = """One bar of a key's histogram: entries from low (inclusive) to high (exclusive;
inclusive for the last bucket), and how many there are."""

LoadSummary = collections.namedtuple("LoadSummary", "loaded refused short_rows ignored problems")
LoadSummary.__doc__ = """What a load did: records loaded, rows refused, CSV rows that had fewer cells
than the header (stored empty), columns or members the schema does not name (ignored), and the
reason for each refused row ("in.csv:17: field id: ...")."""

_SIZE = re.compile(r"^\s*(\d+)\s*([kKmMgG]?)i?[bB]?\s*$")
_FIGURES = (("min", 0.0), ("p25", 0.25), ("median", 0.5), ("p75", 0.75), ("p90", 0.9), ("p99", 0.99),
            ("max", 1.0))


def _size(value, what, least=1):
    """Bytes for a size: an int of bytes, or "64M", "256K", "1G"."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError("%s is a size in bytes (int) or text such as \"64M\", not %s" % (what, type(value).__name__))
    if isinstance(value, int):
        size = value
    else:
        match = _SIZE.match(value)
        if not match:
            raise ValueError("%s is a size such as \"64M\", \"256K\" or \"1G\", not %r" % (what, value))
        size = int(match.group(1)) << {"": 0, "k": 10, "m": 20, "g": 30}[match.group(2).lower()]
    if size < least:
        raise ValueError("%s must be at least %d bytes, not %d" % (what, least, size))
    return size


def _pool_bytes(cache):
    """The page pool's bytes for a cache size; None (0) leaves the pool."""
    return 0 if cache is None else _size(cache, "cache")


# The record cache write_behind=True takes when none is in force: written back in runs as it
# fills, a few MiB hold a load's new records as well as a larger cache.
_WRITE_BEHIND_CACHE = 4 << 20


def _record_cache_bytes(record_cache, write_behind):
    """The record cache's bytes for record_cache= (0: none); -1 leaves it."""
    if record_cache is not None:
        return _size(record_cache, "record_cache", least=0)
    return _WRITE_BEHIND_CACHE if write_behind and record_cache_size() == 0 else -1


def _split(path):
    """DIR/NAME (with or without .MDA or .MIN) as (directory, name)."""
    path = os.fspath(path)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    if path[-4:].upper() in (".MDA", ".MIN"):
        path = path[:-4]
    directory, name = os.path.split(path)
    if not name:
        raise ValueError("%s: names a directory, not a file block" % path)
    if len(name.encode()) > 12 or "." in name:
        raise ValueError("%s: a file block's name holds at most 12 bytes and no dot, not %r" % (path, name))
    return directory or ".", name


def _schema_text(schema):
    """A schema given as a dict, as JSON text, or as the path of a JSON file: (text, source)."""
    if isinstance(schema, dict):
        return json.dumps(schema), "given as a dict"
    if isinstance(schema, (str, os.PathLike)):
        if isinstance(schema, str) and schema.lstrip().startswith("{"):
            return schema, "given as text"
        with builtin_open(schema, encoding="utf-8") as f:
            return f.read(), os.fspath(schema)
    raise TypeError("a schema is a dict, JSON text or the path of a JSON file, not %s" % type(schema).__name__)


builtin_open = open


def create(path, schema, *, replace=False, cache="64M", rows=dict, journal=True, write_behind=False,
           record_cache=None):
    """Makes the file block DIR/NAME from a schema and opens it for writing.

    schema: a dict, JSON text or the path of a JSON file, as `kestro create --schema` takes it; it
    is kept beside the files as NAME.json. Files there already are refused (Failure,
    ErrFileExists) unless replace=True empties them. cache, rows, journal, write_behind and
    record_cache: as for open().
    """
    directory, name = _split(path)
    text, source = _schema_text(schema)
    table = _kestro.Table.create(directory, name, text, source, replace, _pool_bytes(cache),
                                 _record_cache_bytes(record_cache, write_behind), journal, write_behind)
    return Database(table, rows)


def open(path, mode="r", cache="64M", *, schema=None, rows=dict, journal=True,  # noqa: A001 (as io.open)
         write_behind=False, record_cache=None):
    """Opens the file block DIR/NAME through its schema (NAME.json beside the files, or schema=).

    mode: "r" reads (others may read beside it; every change raises ReadOnlyError), "w" reads and
    writes (others are kept out). cache: the page pool's memory, shared by every open file block:
    bytes or "64M", each buffer sized to the page it holds (below 10 x page_buffer_bytes(), the
    ring of ten); it takes effect while no other file block is open (None leaves it as it is). rows: dict
    (records as dicts) or "namedtuple" (records as named tuples of the fields). journal: the
    rollback journal, with which flush() and close() are commits and an open after a crash shows
    exactly the last one (False: faster, and a crash may leave the files for `kestro rebuild`).
    write_behind: for bulk work, record writes stay in the record cache until flush(), close() or
    the cache needs their room (see Database.write_behind); a crash loses what changed since the
    last flush, and with the journal the open after it shows that flush. record_cache: the record
    cache's memory, shared by every file block as cache= is (bytes or "16M", 0 for none; None
    leaves it, and write_behind=True then takes 4M when there is none). A size the machine cannot
    give raises Failure (ErrNoPageMemory) and opens nothing.
    Use it as a context manager, or call close().
    """
    directory, name = _split(path)
    text, source = ("", "") if schema is None else _schema_text(schema)
    table = _kestro.Table.open(directory, name, mode, text, source, _pool_bytes(cache),
                               _record_cache_bytes(record_cache, write_behind), journal, write_behind)
    return Database(table, rows)


class Database:
    """A file block through its schema: records by number (from 1) as dicts, every key kept in
    step with its record, and the keys by name (db.index("name")).

    db[n], db.get(n), n in db, len(db) (records in use), iteration (records in number order),
    db.add(record) -> n, db.update(n, changes), del db[n], db.load(...), db.dump(...).
    """

    def __init__(self, table, rows=dict):
        self._table = table
        if rows == "namedtuple":
            self.Row = collections.namedtuple("Row", table.field_names, rename=True)
            table.set_row_type(self.Row)
        elif rows is not dict:
            raise ValueError("rows is dict or \"namedtuple\", not %r" % (rows,))

    # The file block.
    @property
    def path(self):
        """DIR/NAME."""
        return self._table.path

    @property
    def mode(self):
        """"r" or "w"."""
        return self._table.mode

    @property
    def schema(self):
        """The schema as a dict (as NAME.json holds it)."""
        return json.loads(self._table.schema_json)

    @property
    def fields(self):
        """The field names, in the schema's order."""
        return list(self._table.field_names)

    @property
    def keys(self):
        """The key names, in the schema's order (key numbers 1, 2, ...)."""
        return list(self._table.key_names)

    @property
    def closed(self):
        return not self._table.is_open

    def close(self):
        """Writes every change back and closes the files."""
        self._table.close()

    def flush(self):
        """Writes every change back (and syncs) while the files stay open."""
        self._table.flush()

    @property
    def write_behind(self):
        """Whether record writes are held in the record cache (write_behind= of open()). Setting
        it takes effect at once; turning it off writes what is held back first."""
        return self._table.write_behind

    @write_behind.setter
    def write_behind(self, on):
        self._table.write_behind = on

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if self._table.is_open:
            if kind is None:
                self.close()
            else:
                try:
                    self.close()
                except Error:
                    pass  # the failure on its way out is the one to see

    def __repr__(self):
        state = "closed" if self.closed else "mode %r" % self.mode
        return "<kestro.Database %s (%s)>" % (self.path, state)

    # Records.
    def add(self, record):
        """Adds a record (a mapping naming every field) with all its keys; its number. A key that
        refuses it (a duplicate in a unique key) raises InputError and leaves nothing behind."""
        return self._table.add(record)

    def update(self, n, changes=None, **fields):
        """Sets some fields of record n (a mapping, or keyword arguments), moving every key whose
        value changes; a refusal leaves the record and its keys as they were."""
        merged = dict(changes or {}, **fields)
        self._table.update(n, merged)

    def __getitem__(self, n):
        """Record n; KeyError (KeyResult) when no record of that number is in use."""
        return self._table.record(n)

    def get(self, n, default=None):
        record = self._table.get(n)
        return default if record is None else record

    def __delitem__(self, n):
        """Deletes record n and its keys."""
        self._table.delete(n)

    def delete(self, n):
        """Deletes record n and its keys."""
        self._table.delete(n)

    def __contains__(self, n):
        return isinstance(n, int) and self._table.contains(n)

    def __len__(self):
        """Records in use."""
        return self._table.size()

    def __iter__(self):
        """The records in use, in number order, read in runs."""
        return self._table.records(False)

    def items(self):
        """(number, record) for each record in use, in number order."""
        return self._table.records(True)

    def index(self, name):
        """The key `name` of the schema, as a TypedIndex; InputError for a name it does not have."""
        return TypedIndex(self._table.index(name), self)

    # Bulk.
    def load(self, source, *, format=None, delimiter=None, comment=None, strict_rows=False, max_errors=0,
             checkpoint=50000):
        """Adds records with their keys, as `kestro load` does, and says what it did (LoadSummary).

        source: the path of a CSV file with a header row naming the fields (or TSV, from .tsv or
        .tab, or JSON lines, from .jsonl, .ndjson or .json; format="csv" or "jsonl" says so), or an
        iterable of mappings. A row that does not fit leaves nothing behind; once more than
        max_errors rows were refused (-1: any number) the load raises InputError naming the row,
        the rows before it staying added. Every `checkpoint` records (0: none) every page and both
        headers are written, so a crash loses at most what came after. Into a file block that
        holds nothing, a load from a file adds the records first and then builds each index in
        one sorted pass, as `kestro load` does (no checkpoints then): the rows a unique key
        refuses are found as row-by-row adds would find them, and taken back at the end."""
        if isinstance(source, (str, os.PathLike)):
            file = os.fspath(source)
            lower = file.lower()
            if format is None:
                format = "jsonl" if lower.endswith((".jsonl", ".ndjson", ".json")) else "csv"
            if delimiter is None:
                delimiter = "\t" if lower.endswith((".tsv", ".tab")) else ","
            if delimiter == "tab":
                delimiter = "\t"
            summary = self._table.load_file(file, format, delimiter, comment or "", strict_rows, max_errors,
                                            checkpoint)
        else:
            if format is not None or delimiter is not None or comment is not None:
                raise TypeError("format, delimiter and comment are for files; the rows given are mappings")
            summary = self._table.load_rows(source, max_errors, checkpoint)
        return LoadSummary(**summary)

    def dump(self, target, format="csv", *, key=None):
        """Writes every record in use as CSV with a header row (format="csv") or as JSON lines
        ("jsonl") to target (a path, or a text file object), in number order or in the order of
        the key named key; what `load` reads back. Returns the number of records written."""
        return self._table.dump(target, format, key)


class TypedIndex:
    """One key of a Database, by name. Keys are given as the values of their fields: the value
    for a key of one field, a tuple for a composite key (fewer values: a prefix).

    idx[key] (the first record; KeyError when none), idx.get(key, default), key in idx,
    idx.find_all(key), idx.range(lo, hi, reverse=False), idx.rank(key), idx.at(rank), idx[i:j]
    (records by position), idx.percentile(0.99), idx.histogram(), idx.stats(), len(idx).
    """

    def __init__(self, core, db):
        self._core = core
        self._db = db  # keeps the file block open for as long as the index is used

    @property
    def name(self):
        return self._core.name

    @property
    def key_number(self):
        return self._core.key_number

    @property
    def duplicates(self):
        """Whether equal keys may stand for different records (ordered by record number)."""
        return self._core.duplicates

    def __repr__(self):
        return "<kestro.TypedIndex %r of %s>" % (self.name, self._db.path)

    def __len__(self):
        """Entries of the index."""
        return len(self._core)

    def __getitem__(self, key):
        """idx[key]: the record of the first entry with this key (KeyError when there is none);
        idx[i:j]: the records at positions i..j-1 of key order, as a list (positions from 0)."""
        if isinstance(key, slice):
            return [self._core.at(i + 1) for i in range(*key.indices(len(self._core)))]
        record = self._core.first_record(key)
        if record is None:
            absent = KeyResult("%s: key %s: no entry for %r" % (self._db.path, self.name, key))
            absent.code, absent.name, absent.error_class = 10200, error_name(10200), 1
            absent.text, absent.path = error_text(10200), self._db.path
            raise absent
        return record

    def get(self, key, default=None):
        record = self._core.first_record(key)
        return default if record is None else record

    def __contains__(self, key):
        return self._core.find(key) is not None

    def find(self, key):
        """The record number of the first entry with this key, or None."""
        return self._core.find(key)

    def find_all(self, key):
        """Every record with this key (a prefix for fewer values of a composite key), in key and
        record-number order, as a list."""
        return list(self._core.find_all(key))

    def range(self, lo=None, hi=None, reverse=False):
        """The records from key lo (inclusive) up to hi (inclusive, and a prefix: "SM" takes in
        "SMITH"), in key order or reversed, as a lazy iterator; None for no bound."""
        return self._core.range(lo, hi, reverse)

    def entries(self, lo=None, hi=None, reverse=False):
        """As range(), the (key value, record number) entries without reading the records."""
        return self._core.entries(lo, hi, reverse)

    def __iter__(self):
        return self._core.range(None, None, False)

    def __reversed__(self):
        return self._core.range(None, None, True)

    def rank(self, key):
        """The rank (1 = first) of the first entry with this key, or the rank it would have: one
        more than the entries that sort before it. One descent."""
        return self._core.rank(key)

    def at(self, rank):
        """The record of the entry of a rank (1..len), or None for another rank. One descent."""
        return self._core.at(rank)

    def key_at(self, rank):
        """The key value of the entry of a rank, or None."""
        return self._core.key_at(rank)

    def percentile(self, q):
        """The key value at fraction q (0..1) of the entries: the entry of rank ceil(q x len), at
        least 1 (as `kestro at --key K p99` takes it); None for an empty index."""
        return self._core.key_at(self._core.percentile_rank(q))

    def histogram(self, buckets=10):
        """The distribution of the key as `kestro stats` draws it: buckets of equal width between
        the smallest and the largest key (measured on its first 8 bytes; integers exactly), each a
        Bucket(low, high, count), from two rank lookups per bucket, never a scan."""
        return [Bucket(*b) for b in self._core.histogram(buckets)]

    def stats(self, buckets=10):
        """count, min, p25, median, p75, p90, p99, max (key values) and the histogram, as a dict."""
        total = len(self._core)
        out = {"count": total}
        if total:
            for name, q in _FIGURES:
                out[name] = self._core.key_at(self._core.percentile_rank(q))
        out["histogram"] = self.histogram(buckets)
        return out

    def verify(self):
        """Checks every invariant of the index's tree: "" when sound, else the reason."""
        return self._core.verify()
