"""Several Python threads on the module at once: the library lock keeps each call and its status
together, and the GIL is let go around library calls."""
import threading

import kestro

THREADS = 6
PER_THREAD = 400


def run_all(work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # the test thread reports what a worker met
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_share_one_file_block(block):
    fb = block(record_length=8, keys=(8, (8, True)))
    unique, dups = fb.index(1), fb.index(2)

    def work(i):
        for j in range(PER_THREAD):
            key = b"%d-%05d" % (i, j)
            n = fb.add(key.ljust(8, b"."))
            assert unique.insert(key, n)
            assert not unique.insert(key, n)  # each thread reads its own outcome, not another's
            dups.insert(b"t%d" % i, n)
            assert unique[key] == n and fb.get(n) == key.ljust(8, b".")
            if j % 50 == 0:
                assert sum(1 for _ in dups.range(b"t%d" % i, b"t%d" % i)) == j + 1

    run_all(work)
    total = THREADS * PER_THREAD
    assert (len(unique), len(dups), fb.used_records) == (total, total, total)
    assert unique.verify() == "" and dups.verify() == ""
    assert [k for k, _ in unique] == sorted(b"%d-%05d" % (i, j) for i in range(THREADS) for j in range(PER_THREAD))


def test_threads_on_file_blocks_of_their_own(task):
    blocks = []
    for i in range(THREADS):
        fb = task.file_block("B%d" % i, 4, [4])
        fb.create()
        fb.open()
        blocks.append(fb)

    def work(i):
        fb, idx = blocks[i], blocks[i].index(1)
        for j in range(PER_THREAD):
            idx.insert(b"%04d" % j, fb.add(b"%04d" % j))
        for j in range(0, PER_THREAD, 2):
            n = idx[b"%04d" % j]
            idx.erase(b"%04d" % j, n)
            fb.delete(n)
        assert list(idx.keys()) == [b"%04d" % j for j in range(1, PER_THREAD, 2)]
        fb.close()
        fb.open()
        assert len(idx) == PER_THREAD // 2 and idx.rank(b"0001") == 1

    run_all(work)


def test_other_threads_run_while_a_load_is_in_the_library(tmp_path):
    """A load from CSV runs in the library with the GIL let go: a Python thread counts meanwhile.
    With a long switch interval, a call that kept the GIL would let no count in while it runs."""
    import sys
    import time

    from conftest import PEOPLE

    rows = ["id,name,score,city,tag"] + ["%d,n%d,%d,c,00" % (i, i, i % 100) for i in range(1, 30001)]
    (tmp_path / "in.csv").write_text("\n".join(rows) + "\n")
    ticks, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    counter = threading.Thread(target=count)
    try:
        with kestro.create(str(tmp_path / "p"), PEOPLE) as db:
            counter.start()
            time.sleep(0.05)
            start = time.perf_counter()
            assert db.load(str(tmp_path / "in.csv")).loaded == 30000
            end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(previous)
    assert sum(1 for t in ticks if start < t < end) > 100
