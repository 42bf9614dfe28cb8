"""The raw level: byte records and byte keys as the C++ layer has them."""
import pytest

import kestro


def rec(text, length=16):
    return text.encode().ljust(length, b".")


class TestRecords:
    def test_numbers_are_reused_and_counts_follow(self, block):
        fb = block()
        numbers = [fb.add(rec(f"r{i}")) for i in range(5)]
        assert numbers == [1, 2, 3, 4, 5]
        fb.delete(2)
        fb.delete(4)
        assert (fb.used_records, fb.free_records, fb.last_record) == (3, 2, 5)
        assert fb.add(rec("again")) == 4  # the number deleted last comes back first
        fb.put(1, rec("changed"))
        assert fb.get(1) == rec("changed")
        assert fb.read_block(3, 3) == rec("r2") + rec("again") + rec("r4")

    def test_records_survive_close_and_reopen(self, block):
        fb = block(record_length=4, keys=(4,))
        for word in (b"abcd", b"efgh"):
            fb.index(1).insert(word, fb.add(word))
        fb.close()
        fb.open()
        assert (fb.get(2), fb.index(1)[b"abcd"], len(fb.index(1))) == (b"efgh", 1, 2)
        assert fb.index(1).record(b"efgh") == b"efgh"
        assert (fb.record_length, fb.key_count, fb.index(1).declaration) == (4, 1, (4, False))

    def test_create_keeps_existing_files_unless_asked(self, task, block):
        fb = block(record_length=4, keys=(4,))
        fb.add(b"kept")
        fb.close()
        with pytest.raises(kestro.Failure, match="ErrFileExists"):
            fb.create()
        fb.open()
        assert fb.get(1) == b"kept"
        fb.close()
        fb.create(replace=True)
        fb.open()
        assert fb.used_records == 0

    def test_bytes_like_records_are_taken(self, block):
        fb = block(record_length=4)
        for value in (b"abcd", bytearray(b"abcd"), memoryview(b"xxabcd")[2:]):
            assert fb.get(fb.add(value)) == b"abcd"

    def test_a_long_directory_is_reached(self, tmp_path):
        deep = tmp_path / ("d" * 60) / ("e" * 60)
        deep.mkdir(parents=True)
        with kestro.Task(str(deep)) as t:
            fb = t.file_block("LONG", 4, [4])
            fb.create()
            fb.open()
            fb.index(1).insert(b"key", fb.add(b"data"))
            fb.close()
        assert sorted(p.name for p in deep.iterdir()) == ["LONG.MDA", "LONG.MIN"]


class TestKeys:
    def test_unique_index_answers(self, block):
        idx = block(keys=(8,)).index(1)
        for n, key in enumerate([b"pear", b"apple", b"fig"], start=1):
            assert idx.insert(key, n)
        assert idx.insert(b"fig", 9) is False  # present already: an answer, not an error
        assert (idx[b"fig"], idx.find(b"kiwi"), idx.get(b"kiwi", -1)) == (3, None, -1)
        assert (idx.record(b"kiwi"), idx.rank(b"fig")) == (None, 2)
        assert (b"apple" in idx, b"app" in idx, len(idx)) == (True, False, 3)
        assert [idx.rank(k) for k in (b"apple", b"fig", b"pear", b"a", b"zzz")] == [1, 2, 3, 1, 4]
        assert (idx.at(1), idx.at(3), idx.at(0), idx.at(4)) == ((b"apple", 2), (b"pear", 1), None, None)
        assert idx.erase(b"fig", 0) and not idx.erase(b"fig", 0)
        assert idx.declaration == (8, False) and idx.verify() == ""

    def test_a_record_added_with_its_keys_is_all_or_nothing(self, block):
        fb = block(keys=(8, (8, True), 4))
        assert fb.add(rec("one"), b"k1", b"d", b"u1") == 1
        with pytest.raises(kestro.InputError) as caught:
            fb.add(rec("two"), b"k2", b"d", b"u1")  # the third index is unique
        assert (caught.value.name, fb.used_records) == ("ErrDuplicateKey", 1)
        assert [list(fb.index(k)) for k in (1, 2, 3)] == [[(b"k1", 1)], [(b"d", 1)], [(b"u1", 1)]]
        with pytest.raises(kestro.Failure, match="ErrKeyTooLong"):
            fb.add(rec("three"), b"k3", b"d", b"toolong")
        assert (fb.used_records, len(fb.index(1)), len(fb.index(2))) == (1, 1, 1)

    def test_duplicates_order_by_record_number(self, block):
        idx = block(keys=((8, True),)).index(1)
        for n in (7, 3, 5):
            idx.insert(b"same", n)
        idx.insert(b"other", 1)
        assert list(idx) == [(b"other", 1), (b"same", 3), (b"same", 5), (b"same", 7)]
        assert idx[b"same"] == 3
        assert (idx.contains(b"same", 5), idx.contains(b"same", 4)) == (True, False)
        assert (idx.rank(b"same"), idx.rank(b"same", 6)) == (2, 4)
        assert idx.erase(b"same", 5) and list(idx)[2] == (b"same", 7)

    def test_absent_key_is_a_key_error_with_the_code(self, block):
        idx = block().index(1)
        with pytest.raises(KeyError) as caught:
            idx[b"nothing"]
        assert isinstance(caught.value, kestro.KeyResult)
        assert (caught.value.code, caught.value.name, caught.value.error_class) == (10200, "ErrKeyNotFound", 1)


KEYS = [b"aa", b"ab", b"b", b"ba", b"bb", b"c"]


class TestWalks:
    @pytest.fixture
    def idx(self, block):
        idx = block(keys=(4,)).index(1)
        for n, key in enumerate(KEYS, start=1):
            idx.insert(key, n)
        return idx

    @pytest.mark.parametrize(
        "lo, hi, expected",
        [
            (None, None, KEYS),
            (b"ab", None, KEYS[1:]),
            (None, b"b", KEYS[:5]),  # hi is inclusive and a prefix: "b" takes in "ba", "bb"
            (b"ab", b"ba", [b"ab", b"b", b"ba"]),
            (b"b", b"b", [b"b", b"ba", b"bb"]),
            (b"bz", b"c", [b"c"]),
            (b"d", None, []),
            (b"c", b"a", []),
            (None, b"\xff", KEYS),
        ],
    )
    def test_range_both_ways(self, idx, lo, hi, expected):
        assert [k for k, _ in idx.range(lo, hi)] == expected
        assert list(idx.keys(lo, hi, reverse=True)) == expected[::-1]

    def test_reversed_is_the_whole_index_backwards(self, idx):
        assert list(reversed(idx)) == list(idx)[::-1]

    def test_a_walk_sees_changes_made_while_it_runs(self, block):
        idx = block(keys=(4,)).index(1)
        for n in range(1, 301):
            idx.insert(b"%04d" % n, n)
        seen = []
        for key, n in idx:
            seen.append(n)
            if n == 10:  # erase every even entry ahead, add one past the end
                for m in range(12, 301, 2):
                    idx.erase(b"%04d" % m, m)
                idx.insert(b"9999", 999)
        assert seen == list(range(1, 12)) + list(range(13, 301, 2)) + [999]

    def test_a_walk_of_a_closed_file_block_fails(self, block):
        fb = block(keys=(4,))
        for n in range(1, 200):
            fb.index(1).insert(b"%04d" % n, n)
        walk = iter(fb.index(1))
        next(walk)
        fb.close()
        with pytest.raises(kestro.Failure, match="ErrNotOpen"):
            list(walk)


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda fb: fb.add(b"short"), kestro.Failure, "ErrRecordSize"),
        (lambda fb: fb.get(99), kestro.Failure, "ErrRecordNumber"),
        (lambda fb: fb.put(0, rec("x")), kestro.Failure, "ErrRecordNumber"),
        (lambda fb: fb.index(1).insert(b"123456789", 1), kestro.Failure, "ErrKeyTooLong"),
        (lambda fb: fb.index(2).find(b"a"), kestro.Failure, "ErrKeyNumberRange"),
        (lambda fb: fb.index(1).find("text"), TypeError, None),
        (lambda fb: fb.add("text" * 4), TypeError, None),
        (lambda fb: fb.index(9), IndexError, None),
    ],
)
def test_refusals_change_nothing(block, call, error, name):
    fb = block()
    fb.index(1).insert(b"kept", fb.add(rec("kept")))
    with pytest.raises(error) as caught:
        call(fb)
    if name:
        assert caught.value.name == name and name in str(caught.value) and caught.value.path.endswith("/T")
    assert (fb.used_records, list(fb.index(1)), fb.get(1)) == (1, [(b"kept", 1)], rec("kept"))


@pytest.mark.parametrize(
    "declare, name",
    [
        (lambda t: t.file_block("NAME_TOO_LONG", 8), "ErrBadName"),
        (lambda t: t.file_block("T", 0), "ErrRecordLengthRange"),
        (lambda t: t.file_block("T", 8, [4] * 9), "ErrKeyCountRange"),
        (lambda t: t.file_block("T", 8, [51]), "ErrKeyDescInvalid"),
    ],
)
def test_declarations_refused(task, declare, name):
    with pytest.raises(kestro.Failure) as caught:
        declare(task)
    assert caught.value.name == name and caught.value.error_class == 4


def test_closed_and_disposed_objects_say_so(task, block):
    fb = block()
    idx = fb.index(1)
    fb.close()
    with pytest.raises(kestro.Failure, match="ErrNotOpen"):
        len(idx)
    fb.dispose()
    with pytest.raises(kestro.Failure, match="ErrNoObject"):
        fb.open()
    other = block(name="U")
    task.dispose()
    with pytest.raises(kestro.Failure, match="ErrNoObject"):
        other.add(rec("x"))


def test_error_names_and_texts():
    assert kestro.error_name(10230) == "ErrDuplicateKey"
    assert kestro.error_text(10200) != "" and kestro.error_name(11002) == "ErrKeyTooLong"


class TestPoolSettings:
    def test_a_pool_in_bytes_holds_more_buffers_than_one_in_buffers(self, pool):
        kestro.set_page_pool_bytes(2 << 20)
        assert kestro.page_pool_bytes() == 2 << 20
        assert kestro.page_pool_size() > (2 << 20) // kestro.page_buffer_bytes()
        kestro.set_page_pool_size(50)  # a size in buffers replaces it
        assert (kestro.page_pool_bytes(), kestro.page_pool_size()) == (0, 50)
        kestro.set_record_cache_size(1 << 20)
        assert kestro.record_cache_size() == 1 << 20

    @pytest.mark.parametrize(
        "call, name",
        [
            (lambda: kestro.set_page_pool_bytes(10 * kestro.page_buffer_bytes() - 1), "ErrPoolSizeRange"),
            (lambda: kestro.set_record_cache_size(-1), "ErrPoolSizeRange"),
            (lambda: kestro.set_page_pool_bytes(1 << 62), "ErrNoPageMemory"),
        ],
    )
    def test_refused_sizes_change_nothing(self, pool, call, name):
        kestro.set_page_pool_bytes(1 << 20)
        kestro.set_record_cache_size(4096)
        with pytest.raises(kestro.Failure) as caught:
            call()
        assert caught.value.name == name
        assert (kestro.page_pool_bytes(), kestro.record_cache_size()) == (1 << 20, 4096)

    @pytest.mark.parametrize(
        "call", [lambda: kestro.set_page_pool_bytes(1 << 20), lambda: kestro.set_record_cache_size(1 << 20)]
    )
    def test_sizes_do_not_change_while_a_file_block_is_open(self, pool, block, call):
        before = (kestro.page_pool_bytes(), kestro.page_pool_size(), kestro.record_cache_size())
        fb = block()
        with pytest.raises(kestro.Failure, match="ErrPoolInUse"):
            call()
        assert fb.is_open and (kestro.page_pool_bytes(), kestro.page_pool_size(), kestro.record_cache_size()) == before


def test_write_behind_holds_records_until_a_flush(pool, task, tmp_path):
    kestro.set_record_cache_size(1 << 20)
    fb = task.file_block("T", 16, [8])
    fb.create()
    fb.open()
    assert fb.write_behind is False
    fb.add(rec("through"))
    fb.flush()
    data = tmp_path / "T.MDA"
    flushed = data.stat().st_size
    fb.write_behind = True
    assert fb.write_behind is True
    numbers = [fb.add(rec(f"held{i}")) for i in range(20)]
    assert data.stat().st_size == flushed  # new records past the end stay in memory
    assert [fb.get(n) for n in numbers] == [rec(f"held{i}") for i in range(20)]
    fb.flush()
    assert data.stat().st_size >= flushed + 20 * 16
    fb.write_behind = False
    fb.close()
    fb.open()
    assert fb.get(numbers[-1]) == rec("held19") and fb.used_records == 21


@pytest.mark.parametrize("switch, other", [("journal", "write_behind"), ("write_behind", "journal")])
def test_each_switch_sets_itself_alone_and_a_refusal_names_it(pool, task, switch, other):
    fb = task.file_block("T", 16, [8])
    fb.create()
    fb.open()
    before = getattr(fb, other)
    for on in (True, False, True):
        setattr(fb, switch, on)
        assert getattr(fb, switch) is on and getattr(fb, other) is before
    fb.dispose()
    with pytest.raises(kestro.Failure, match=r"T: %s: ErrNoObject" % switch):
        setattr(fb, switch, False)
