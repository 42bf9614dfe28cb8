// Write-behind, seen through the exported operations, the DOS counters and the data file on disk:
// records held in the record cache reach the file only when they are written back (a flush, a
// close, an eviction, turning the mode off); every read of the library sees them; a failed
// write-back is reported and loses nothing. And a data file whose length another program changes
// under the cache: a clear code, never a stale record, where only a length query can tell; where
// the sharing locks keep other writers out, a hit makes no system call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/kestro_test.h"
#include "support/record_cache_fixture.h"

namespace kestro_test {
namespace {

constexpr int64_t kBlock = 4096;

Bytes RecordOf(int32_t n, int version, int16_t length) {
  Bytes r(length);
  for (int i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(n * 31 + version * 7 + i);
  return r;
}

class WriteBehind : public RecordCacheTest {
 protected:
  // Block 0 holds the header and records 1..30, each block after it 32 records; none lies across
  // two blocks.
  virtual int16_t Length() const { return 128; }

  FileBlockHandle Open() {
    FileBlockHandle fb = CreateOpen("WBH", Length(), {{10, 0}});
    KestroSetWriteBehind(fb, true);
    EXPECT_EQ(Status(), Ok());
    return fb;
  }
  void Add(FileBlockHandle fb, int version = 0) {
    int32_t n = 0;
    const Bytes r = RecordOf(BTLASTREC(fb) + 1, version, Length());
    BTADDREC(fb, &n, r.data());
    ASSERT_EQ(Status(), Ok());
    model_[n] = r;
  }
  void Put(FileBlockHandle fb, int32_t n, int version) {
    const Bytes r = RecordOf(n, version, Length());
    BTPUTREC(fb, n, r.data());
    ASSERT_EQ(Status(), Ok());
    model_[n] = r;
  }
  Bytes Get(FileBlockHandle fb, int32_t n) {
    Bytes r(Length(), 0xEE);
    BTGETREC(fb, n, r.data());
    return r;
  }
  // Record n as the data file on disk holds it (empty when the file ends before it).
  Bytes OnDisk(int32_t n) { return RecordIn(ReadFileBytes(dir_.file("WBH.MDA")), n); }
  Bytes RecordIn(const Bytes& file, int32_t n) {
    const size_t at = 256 + static_cast<size_t>(n - 1) * Length();
    if (file.size() < at + Length()) return {};
    return Bytes(file.begin() + at, file.begin() + at + Length());
  }
  void ExpectDiskHoldsTheModel() {
    const Bytes file = ReadFileBytes(dir_.file("WBH.MDA"));
    for (const auto& [n, bytes] : model_) ASSERT_EQ(RecordIn(file, n), bytes) << "record " << n;
  }
  // Every record of the model, read by a new open of the files without write-behind.
  void ExpectFilesHoldTheModel(const std::string& what) {
    FileBlockHandle fb = Declare("WBH", Length(), {{10, 0}});
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok()) << what;
    for (const auto& [n, bytes] : model_) ASSERT_EQ(Get(fb, n), bytes) << what << ": record " << n;
    BTDISPOSEFILEBLOCK(&fb);
  }

  std::map<int32_t, Bytes> model_;
};

TEST_F(WriteBehind, RecordsReachTheFileOnlyWhenWrittenBack) {
  FileBlockHandle fb = Open();
  KestroResetIoCounters();
  for (int i = 0; i < 100; ++i) Add(fb);
  for (int32_t n = 5; n <= 100; n += 10) Put(fb, n, 1);
  BTDELETEREC(fb, 7);
  ASSERT_EQ(Status(), Ok());
  model_.erase(7);
  EXPECT_EQ(Io().writes, 0) << "nothing was written yet";
  EXPECT_EQ(FileSize(dir_.file("WBH.MDA")), 256);
  for (const auto& [n, bytes] : model_) ASSERT_EQ(Get(fb, n), bytes) << "record " << n;

  // The next add takes record 7 back: its link, held too, is read from the cache.
  int32_t n = 0;
  const Bytes again = RecordOf(7, 2, Length());
  BTADDREC(fb, &n, again.data());
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(n, 7);
  model_[7] = again;

  KestroResetIoCounters();
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  ExpectDiskHoldsTheModel();
  KestroResetIoCounters();
  Put(fb, 3, 9);  // held again: the flush wrote the block back and the cache keeps it
  EXPECT_EQ(Io().writes, 0);
  EXPECT_NE(OnDisk(3), model_[3]);
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  ExpectFilesHoldTheModel("after the close");
}

TEST_F(WriteBehind, AFlushWritesAdjacentHeldBlocksInFewWrites) {
  FileBlockHandle fb = CreateOpen("WBH", Length(), {});  // no keys: the flush writes records only
  KestroSetWriteBehind(fb, true);
  for (int i = 0; i < 30 * 40; ++i) Add(fb);
  KestroResetIoCounters();
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  const KestroIoCounters io = Io();
  EXPECT_EQ(io.bytesWritten, 30 * 40 * Length() + 20) << "the records and the data header";
  // 38 blocks in runs of at most 16: three writes, and one for the header.
  EXPECT_EQ(io.writes, 4);
  ExpectDiskHoldsTheModel();
}

// Deletes leave a 4-byte link in one record of every block: without a journal the flush writes
// the blocks between the links along (as the file holds them), in runs of 16 blocks.
TEST_F(WriteBehind, AFlushWritesLinksAllOverTheFileInFewWrites) {
  FileBlockHandle fb = CreateOpen("WBH", Length(), {});
  KestroSetWriteBehind(fb, true);
  for (int i = 0; i < 30 + 32 * 40; ++i) Add(fb);  // blocks 0..40
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  for (int32_t n = 40; n <= 30 + 32 * 40; n += 32) {  // one record in each of blocks 1..40
    BTDELETEREC(fb, n);
    ASSERT_EQ(Status(), Ok());
    model_.erase(n);
  }
  KestroResetIoCounters();
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Io().writes, 3 + 1) << "40 blocks in runs of 16, and the data header";
  ExpectDiskHoldsTheModel();
  const Bytes file = ReadFileBytes(dir_.file("WBH.MDA"));
  EXPECT_EQ(RecordIn(file, 40)[0], 0xFF) << "the first link ends the chain (-1)";
  EXPECT_EQ(RecordIn(file, 72)[0], 40) << "the next links to the record freed before it";
}

TEST_F(WriteBehind, TurningItOffWritesEverythingBackAndThenWritesThrough) {
  FileBlockHandle fb = Open();
  for (int i = 0; i < 40; ++i) Add(fb);
  KestroFailDos(KestroDosWrite, 0, 5);
  KestroSetWriteBehind(fb, false);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_TRUE(KestroGetWriteBehind(fb)) << "still on: the records are still held";
  EXPECT_EQ(FileSize(dir_.file("WBH.MDA")), 256);
  KestroResetFaults();
  KestroSetWriteBehind(fb, false);
  ASSERT_EQ(Status(), Ok());
  EXPECT_FALSE(KestroGetWriteBehind(fb));
  ExpectDiskHoldsTheModel();
  KestroResetIoCounters();
  Add(fb);
  EXPECT_EQ(Io().writes, 1) << "written through";
  EXPECT_EQ(OnDisk(41), model_[41]);
}

TEST_F(WriteBehind, AReadOnlyOpenWritesThrough) {
  FileBlockHandle fb = Open();
  for (int i = 0; i < 5; ++i) Add(fb);
  BTCLOSEFILEBLOCK(fb);
  BTSETOPENMODE(task_, 0x20);  // read only, deny write
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  const Bytes r = RecordOf(1, 5, Length());
  BTPUTREC(fb, 1, r.data());
  EXPECT_EQ(Status(), Failed(ErrDosIo)) << "refused as without write-behind, not held";
  EXPECT_EQ(Get(fb, 1), model_[1]);
}

// A failed write-back of held records, wherever it happens, is reported, keeps the records held
// and loses none of them once the fault is gone.
class WriteBehindInTwoBlocks : public WriteBehind {
  int64_t CacheBytes() const override { return 2 * kBlock; }
};

TEST_F(WriteBehindInTwoBlocks, AFailedWriteBackIsReportedAndLosesNothing) {
  enum class At { Flush, Close, Eviction };
  struct Case {
    const char* what;
    At at;
    KestroDosService service;
    int16_t dosError;  // 0: a short write
    int16_t code;
  };
  const Case cases[] = {
      {"flush: the write fails", At::Flush, KestroDosWrite, 5, ErrDosIo},
      {"flush: the write is short", At::Flush, KestroDosWrite, 0, ErrShortWrite},
      {"flush: the seek fails", At::Flush, KestroDosSeek, 5, ErrDosIo},
      {"close: the write fails", At::Close, KestroDosWrite, 5, ErrCloseFailed},
      {"close: the write is short", At::Close, KestroDosWrite, 0, ErrCloseFailed},
      {"eviction: the write fails", At::Eviction, KestroDosWrite, 5, ErrDosIo},
      {"eviction: the write is short", At::Eviction, KestroDosWrite, 0, ErrShortWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_.clear();
    FileBlockHandle fb = Open();
    for (int i = 0; i < 40; ++i) Add(fb);  // blocks 0 and 1 held: the cache is full
    KestroFailDos(c.service, 0, c.dosError);
    if (c.at == At::Flush) {
      KestroFlushFileBlock(fb);
    } else if (c.at == At::Close) {
      BTCLOSEFILEBLOCK(fb);
    } else {
      int32_t n = 0;
      const Bytes r = RecordOf(99, 0, Length());
      for (int i = 0; i < 30 && BTOK(); ++i) {  // record 63, the 23rd, is the first in block 2
        BTADDREC(fb, &n, r.data());
        if (BTOK()) model_[n] = r;
      }
    }
    EXPECT_EQ(Status(), Failed(c.code));
    KestroResetFaults();
    if (c.at == At::Eviction) {
      EXPECT_EQ(BTLASTREC(fb), 62) << "the add that failed gave its number back";
    }
    for (const auto& [n, bytes] : model_) ASSERT_EQ(Get(fb, n), bytes) << "record " << n;
    KestroFlushFileBlock(fb);
    EXPECT_EQ(Status(), Ok());
    BTCLOSEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    ExpectFilesHoldTheModel(c.what);
    BTDISPOSEFILEBLOCK(&fb);
  }
}

// A seeded mix of adds, rewrites, deletes, reads of one record and of runs, flushes, closes and
// reopens, with records of 100 bytes that lie across blocks, at a cache of two blocks (evictions
// all the time) and of 1 MiB (none): every read agrees with the model, and after every flush the
// file does.
struct MixCase {
  int64_t cacheBytes;
};

class WriteBehindMix : public WriteBehind, public ::testing::WithParamInterface<MixCase> {
 protected:
  int64_t CacheBytes() const override { return GetParam().cacheBytes; }
  int16_t Length() const override { return 100; }
};

TEST_P(WriteBehindMix, EveryReadAgreesWithTheModelAndEveryFlushWithTheFile) {
  FileBlockHandle fb = Open();
  std::mt19937 random(29);
  std::vector<int32_t> live;
  for (int i = 0; i < 200; ++i) {
    Add(fb);
    live.push_back(BTLASTREC(fb));
  }
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t move = random() % 100;
    const size_t at = random() % live.size();
    const int32_t n = live[at];
    if (move < 40) {
      ASSERT_EQ(Get(fb, n), model_[n]);
    } else if (move < 55) {
      Put(fb, n, step);
    } else if (move < 67 && live.size() > 20) {
      BTDELETEREC(fb, n);
      ASSERT_EQ(Status(), Ok());
      model_.erase(n);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (move < 85) {
      int32_t added = 0;
      const Bytes r = RecordOf(step, 3, Length());
      BTADDREC(fb, &added, r.data());
      ASSERT_EQ(Status(), Ok());
      model_[added] = r;
      if (std::find(live.begin(), live.end(), added) == live.end()) live.push_back(added);
    } else if (move < 95) {
      const int32_t first = n > 3 ? n - 3 : 1;
      Bytes run(7 * Length());
      int32_t got = 0;
      BTGETBLOCK(fb, first, 7, run.data(), &got);
      ASSERT_EQ(Status(), Ok());
      for (int32_t m = first; m < first + got; ++m) {
        if (model_.count(m) == 0) continue;
        const auto from = run.begin() + (m - first) * Length();
        ASSERT_EQ(Bytes(from, from + Length()), model_[m]) << "record " << m << " of the run";
      }
    } else if (move < 98) {
      KestroFlushFileBlock(fb);
      ASSERT_EQ(Status(), Ok());
      ExpectDiskHoldsTheModel();
    } else {
      BTCLOSEFILEBLOCK(fb);
      BTOPENFILEBLOCK(fb);
      ASSERT_EQ(Status(), Ok());
      EXPECT_TRUE(KestroGetWriteBehind(fb)) << "kept for the next open";
    }
  }
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  ExpectFilesHoldTheModel("at the end");
}

INSTANTIATE_TEST_SUITE_P(Caches, WriteBehindMix,
                         ::testing::Values(MixCase{2 * kBlock}, MixCase{1 << 20}),
                         [](const auto& info) {
                           return "Cache" + std::to_string(info.param.cacheBytes / kBlock);
                         });

// Another program shortens, grows or rewrites the data file while the file block has it open
// and the cache holds its blocks, on a file system that enforces no sharing locks: every hit is
// guarded by a length query.
class ChangedUnderTheCache : public WriteBehind, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KestroSetSharingLocks(0);
    WriteBehind::SetUp();
  }
  void TearDown() override {
    WriteBehind::TearDown();
    KestroSetSharingLocks(1);
  }
};

TEST_P(ChangedUnderTheCache, ALengthChangeGivesAClearCodeAndNoStaleRecord) {
  const bool writeBehind = GetParam();
  struct Case {
    const char* what;
    int64_t newLength;  // of the data file, after the other program's change
  };
  const int64_t end = 256 + 60 * Length();  // 60 records
  const Case cases[] = {
      {"shortened by a record", end - Length()},
      {"shortened into the header", 100},
      {"grown by a record", end + Length()},
      {"grown by a block", end + kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_.clear();
    FileBlockHandle fb = CreateOpen("WBH", Length(), {{10, 0}});
    for (int i = 0; i < 60; ++i) Add(fb);
    KestroSetWriteBehind(fb, writeBehind);
    ASSERT_EQ(Get(fb, 2), model_[2]);  // blocks cached
    ASSERT_EQ(Get(fb, 60), model_[60]);
    Put(fb, 3, 1);  // held with write-behind
    KestroResetIoCounters();
    ASSERT_EQ(Get(fb, 2), model_[2]);
    ASSERT_EQ(Io().lengthQueries, 1) << "a hit asks for the file's length";

    // The other program rewrites record 2 in place and sets the file's length.
    const int fd = open(dir_.file("WBH.MDA").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const Bytes theirs(Length(), 0x5A);
    ASSERT_EQ(pwrite(fd, theirs.data(), theirs.size(), 256 + Length()), Length());
    ASSERT_EQ(ftruncate(fd, c.newLength), 0);
    close(fd);

    Get(fb, 2);
    EXPECT_EQ(Status(), Failed(ErrDataFileChanged));
    // From now on every read gives what the file holds: record 2 as the other program left it,
    // records cut off fail as past the end. What was held is written back at once.
    if (writeBehind) {
      EXPECT_EQ(OnDisk(3), model_[3]);
    }
    const Bytes file = ReadFileBytes(dir_.file("WBH.MDA"));
    for (int32_t n : {2, 3, 60}) {
      SCOPED_TRACE(n);
      const Bytes read = Get(fb, n);
      const Bytes held = RecordIn(file, n);
      EXPECT_EQ(Status(), held.empty() ? Failed(ErrShortRead) : Ok());
      if (!held.empty()) {
        EXPECT_EQ(read, held);
      }
    }
    if (c.newLength >= 256 + 2 * Length()) {
      EXPECT_EQ(Get(fb, 2), theirs);
    }
    BTCLOSEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    BTDISPOSEFILEBLOCK(&fb);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangedUnderTheCache, ::testing::Bool(), [](const auto& info) {
  return info.param ? "WriteBehind" : "WriteThrough";
});

// Where the file system enforces the sharing locks, no other open can write the data file
// (a second open for writing is refused), so a record read from the cache makes no system call
// at all: no service and no length query. A shortened file is still caught on a miss.
class WithSharingLocks : public WriteBehind, public ::testing::WithParamInterface<bool> {};

TEST_P(WithSharingLocks, AHitMakesNoSystemCallAndAMissStillSeesAShortenedFile) {
  FileBlockHandle fb = CreateOpen("WBH", Length(), {{10, 0}});
  for (int i = 0; i < 200; ++i) Add(fb);  // blocks 0 to 6
  KestroSetWriteBehind(fb, GetParam());
  for (int32_t n = 1; n <= 60; ++n) ASSERT_EQ(Get(fb, n), model_[n]);  // blocks 0 and 1 cached

  FileBlockHandle other = Declare("WBH", Length(), {{10, 0}});
  BTOPENFILEBLOCK(other);
  EXPECT_FALSE(BTOK()) << "another open may not write the data file";
  BTDISPOSEFILEBLOCK(&other);

  KestroResetIoCounters();
  for (int round = 0; round < 3; ++round)
    for (int32_t n = 1; n <= 60; ++n) ASSERT_EQ(Get(fb, n), model_[n]) << "record " << n;
  const KestroIoCounters io = Io();
  EXPECT_EQ(io.lengthQueries, 0);
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);

  // A program that ignores the locks cuts the file after record 100 (block 3): the hit on
  // block 0 cannot see it, the read of block 4 does.
  if (GetParam()) {
    KestroFlushFileBlock(fb);
    ASSERT_EQ(Status(), Ok());
  }
  const int fd = open(dir_.file("WBH.MDA").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 256 + 100 * Length()), 0);
  close(fd);
  EXPECT_EQ(Get(fb, 2), model_[2]);
  EXPECT_EQ(Status(), Ok());
  Get(fb, 150);
  EXPECT_EQ(Status(), Failed(ErrDataFileChanged));
  Get(fb, 150);
  EXPECT_EQ(Status(), Failed(ErrShortRead)) << "from now on the file is read as it stands";
  EXPECT_EQ(Get(fb, 2), model_[2]);
  EXPECT_EQ(Status(), Ok());
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  BTDISPOSEFILEBLOCK(&fb);
}

INSTANTIATE_TEST_SUITE_P(Modes, WithSharingLocks, ::testing::Bool(), [](const auto& info) {
  return info.param ? "WriteBehind" : "WriteThrough";
});

}  // namespace
}  // namespace kestro_test
