// The record cache seen through the exported operations and the DOS counters: reads served from
// memory agree with the data file through writes, deletes, appends, failed writes and eviction;
// a file another open may write is not cached; closing forgets; the size rules.
#include <climits>
#include <random>
#include <vector>

#include "support/bytes.h"
#include "support/kestro_test.h"
#include "support/record_cache_fixture.h"

namespace kestro_test {
namespace {

constexpr int16_t kLength = 100;

class RecordCache : public RecordCacheTest {
 protected:
  void AddRecords(FileBlockHandle fb, int count) {
    for (int i = 0; i < count; ++i) {
      const Bytes r(kLength, static_cast<uint8_t>(i));
      int32_t n = 0;
      BTADDREC(fb, &n, r.data());
      ASSERT_EQ(Status(), Ok());
    }
  }
  Bytes Get(FileBlockHandle fb, int32_t n) {
    Bytes r(kLength, 0xEE);
    BTGETREC(fb, n, r.data());
    return r;
  }
  // The record as the data file holds it: BTGETBLOCK always reads the file.
  Bytes FromFile(FileBlockHandle fb, int32_t n) {
    Bytes r(kLength, 0xEE);
    int32_t got = 0;
    BTGETBLOCK(fb, n, 1, r.data(), &got);
    EXPECT_EQ(got, 1);
    return r;
  }
};

TEST_F(RecordCache, ARecordReadAgainComesFromMemory) {
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 100);  // 10,256 bytes: blocks 0 to 2, the last one short
  BTCLOSEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());

  KestroResetIoCounters();
  EXPECT_EQ(Get(fb, 5), Bytes(kLength, 4));
  EXPECT_EQ(Status(), Ok());
  KestroIoCounters io = Io();
  EXPECT_EQ(io.reads, 1);
  EXPECT_EQ(io.bytesRead, 4096) << "the record's block is read whole";
  EXPECT_EQ(Get(fb, 6), Bytes(kLength, 5));  // the same block
  EXPECT_EQ(Get(fb, 5), Bytes(kLength, 4));
  EXPECT_EQ(Io().reads, 1) << "no read for a record held";

  // Record 40 lies across blocks 0 and 1 (bytes 4,156..4,255): one more block is read.
  EXPECT_EQ(Get(fb, 40), Bytes(kLength, 39));
  EXPECT_EQ(Io().reads, 2);

  // The last block is short (the end of the file): kept up to the end, and a record past the end
  // fails as it does without the cache, with no read.
  EXPECT_EQ(Get(fb, 100), Bytes(kLength, 99));
  EXPECT_EQ(Get(fb, 100), Bytes(kLength, 99));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Io().reads, 3);
  Get(fb, 101);
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  EXPECT_EQ(Io().reads, 3);
}

// Two blocks of cache for eight blocks of records: a seeded mix of reads, rewrites, deletes and
// adds, every read compared with the data file.
class SmallRecordCache : public RecordCache {
  int64_t CacheBytes() const override { return 2 * 4096 + 100; }  // rounded down to two blocks
};

TEST_F(SmallRecordCache, ReadsAgreeWithTheFileThroughWritesDeletesAddsAndEviction) {
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 300);
  std::mt19937 random(23);
  std::vector<int32_t> live;
  for (int32_t n = 1; n <= 300; ++n) live.push_back(n);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const int move = static_cast<int>(random() % 10);
    const size_t at = random() % live.size();
    const int32_t n = live[at];
    if (move < 6) {
      ASSERT_EQ(Get(fb, n), FromFile(fb, n));
    } else if (move < 8) {
      const Bytes r(kLength, static_cast<uint8_t>(random()));
      BTPUTREC(fb, n, r.data());
      ASSERT_EQ(Status(), Ok());
      ASSERT_EQ(Get(fb, n), r);
    } else if (move == 8 && live.size() > 10) {
      BTDELETEREC(fb, n);  // the chain link goes into the record's first four bytes
      ASSERT_EQ(Status(), Ok());
      ASSERT_EQ(Get(fb, n), FromFile(fb, n));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const Bytes r(kLength, static_cast<uint8_t>(random()));
      int32_t added = 0;
      BTADDREC(fb, &added, r.data());
      ASSERT_EQ(Status(), Ok());
      ASSERT_EQ(Get(fb, added), r);
      live.push_back(added);
    }
  }
}

// Three blocks of cache: when a fourth block comes in, the clock gives up a block that was not
// read since it last passed, and keeps one that was.
class ThreeBlockCache : public RecordCache {
  int64_t CacheBytes() const override { return 3 * 4096; }
};

TEST_F(ThreeBlockCache, ABlockReadAgainOutlivesOneThatWasNot) {
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 250);  // blocks 0 to 6
  // A record lying wholly in block k.
  auto inBlock = [](int k) {
    return static_cast<int32_t>((4096 * k - 256 + kLength - 1) / kLength + 1);
  };
  auto reads = [&](int k) {
    KestroResetIoCounters();
    EXPECT_EQ(Get(fb, inBlock(k)), Bytes(kLength, static_cast<uint8_t>(inBlock(k) - 1)));
    return Io().reads;
  };
  for (int k : {1, 2, 3}) ASSERT_EQ(reads(k), 1);
  ASSERT_EQ(reads(4), 1);  // the clock passes 1, 2 and 3, and gives 1's slot to 4
  EXPECT_EQ(reads(2), 0);  // read again since the clock passed
  ASSERT_EQ(reads(5), 1);  // takes 3's slot: 2 was read since
  EXPECT_EQ(reads(2), 0);
  EXPECT_EQ(reads(4), 0);
  EXPECT_EQ(reads(3), 1);
}

TEST_F(RecordCache, AFailedWriteLetsGoOfTheBlockItCovers) {
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 100);
  ASSERT_EQ(Get(fb, 3), Bytes(kLength, 2));  // held now
  const Bytes changed(kLength, 0xAB);
  KestroFailDos(KestroDosWrite, 0, 0);  // the write moves half of its bytes
  BTPUTREC(fb, 3, changed.data());
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
  KestroResetIoCounters();
  const Bytes after = Get(fb, 3);
  EXPECT_EQ(Io().reads, 1) << "the block is read from the file again";
  EXPECT_EQ(after, FromFile(fb, 3));
  EXPECT_EQ(after[0], 0xAB);         // the half that reached the file
  EXPECT_EQ(after[kLength - 1], 2);  // and the half that did not
}

TEST_F(RecordCache, AFileAnotherOpenMayWriteIsReadFromTheFile) {
  BTSETOPENMODE(task_, 0x42);  // read and write, deny none
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 50);
  KestroResetIoCounters();
  EXPECT_EQ(Get(fb, 7), Bytes(kLength, 6));
  EXPECT_EQ(Get(fb, 7), Bytes(kLength, 6));
  EXPECT_EQ(Io().reads, 2);
}

TEST_F(RecordCache, ClosingForgetsTheBlocks) {
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  AddRecords(fb, 20);
  ASSERT_EQ(Get(fb, 2), Bytes(kLength, 1));
  BTCLOSEFILEBLOCK(fb);
  Bytes file = ReadFileBytes(dir_.file("CUST.MDA"));
  file[256 + kLength] = 0x77;  // record 2's first byte, changed while the file block is closed
  WriteFileBytes(dir_.file("CUST.MDA"), file);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Get(fb, 2)[0], 0x77);
}

TEST_F(RecordCache, ASizeIsRefusedWhenItCannotBeHadOrWhileAFileBlockIsOpen) {
  struct Case {
    const char* what;
    int64_t bytes;
    bool open;
    int16_t code;
  };
  const Case cases[] = {
      {"negative", -1, false, ErrPoolSizeRange},
      {"a file block is open", 4096, true, ErrPoolInUse},
      {"more than memory allows", INT64_MAX, false, ErrNoPageMemory},
  };
  FileBlockHandle fb = CreateOpen("CUST", kLength, {{10, 0}});
  BTCLOSEFILEBLOCK(fb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.open) BTOPENFILEBLOCK(fb);
    KestroSetRecordCacheSize(c.bytes);
    EXPECT_EQ(Status(), Failed(c.code));
    EXPECT_EQ(KestroGetRecordCacheSize(), 1 << 20);
    if (c.open) BTCLOSEFILEBLOCK(fb);
  }
  KestroSetRecordCacheSize(0);  // off
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(KestroGetRecordCacheSize(), 0);
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 5);
  KestroResetIoCounters();
  Get(fb, 1);
  Get(fb, 1);
  EXPECT_EQ(Io().reads, 2) << "no cache: every read goes to the file";
}

}  // namespace
}  // namespace kestro_test
