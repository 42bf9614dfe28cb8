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
