// Committed images from the record cache: before a write changes records whose block the cache
// holds as the file does, the journal takes their bytes from memory, so that the commit need not
// read them back from the data file. What it takes must be exactly what the last commit left: a
// file block killed after changes of every kind over cached blocks (rewrites, deletes, records
// written behind, blocks read while a write to them was held, blocks read before the commit)
// opens as the last commit left it.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int16_t kRecordLength = 100;
constexpr int32_t kRecords = 200;  // 20,000 bytes: five blocks of the record cache

std::vector<char> RecordOf(int32_t n, int version) {
  std::vector<char> r(kRecordLength, '.');
  std::snprintf(r.data(), r.size(), "record %04d version %d", n, version);
  return r;
}

// What a file block shows: its counts and every record byte for byte (a free one shows its
// link).
struct Shown {
  int32_t used = 0, free = 0, last = 0;
  std::map<int32_t, std::vector<char>> records;
  bool operator==(const Shown&) const = default;
};

Shown ShowAll(FileBlockHandle fb) {
  Shown s{BTUSEDRECS(fb), BTFREERECS(fb), BTLASTREC(fb), {}};
  for (int32_t n = 1; n <= s.last; ++n) {
    std::vector<char> r(kRecordLength);
    BTGETREC(fb, n, r.data());
    s.records[n] = r;
  }
  return s;
}

void ReadAll(FileBlockHandle fb, int32_t records = kRecords) {  // every block into the cache
  std::vector<char> r(kRecordLength);
  for (int32_t n = 1; n <= records; ++n) BTGETREC(fb, n, r.data());
}
void Put(FileBlockHandle fb, int32_t n, int version) {
  BTPUTREC(fb, n, RecordOf(n, version).data());
}

class JournalImages : public TaskTest {
 protected:
  static constexpr const char* kNames[] = {"JIM.MDA", "JIM.MJL"};

  void TearDown() override {
    KestroSetRecordCacheSize(0);
    KestroSetJournalHoldLimit(16 << 20);
    if (crashTask_ != nullptr) BTDISPOSETASK(&crashTask_);
    TaskTest::TearDown();
  }

  // A file block of `records` records without keys, the journal on, committed.
  FileBlockHandle CreateCommitted(int64_t cacheBytes, bool writeBehind,
                                  int32_t records = kRecords) {
    KestroSetRecordCacheSize(cacheBytes);
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task_, PString("JIM"), kRecordLength, 0, KeyDescription({}));
    KestroSetJournal(fb, true);
    KestroSetWriteBehind(fb, writeBehind);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    for (int32_t i = 1; i <= records; ++i) {
      int32_t n = 0;
      BTADDREC(fb, &n, RecordOf(i, 0).data());
      EXPECT_EQ(n, i);
    }
    KestroFlushFileBlock(fb);
    EXPECT_EQ(Status(), Ok());
    return fb;
  }

  // The files as a process killed now leaves them: what is held behind is written back and every
  // held overwrite journaled and written through first, so that the data file holds the changes
  // and only the journal can bring the commit back.
  std::map<std::string, Bytes> Kill(FileBlockHandle fb) {
    KestroSetJournalHoldLimit(0);
    KestroSetWriteBehind(fb, false);  // writes back what is held
    Put(fb, kRecords, 7);             // a held overwrite: the journal spills
    EXPECT_EQ(Status(), Ok());
    return Files();
  }
  std::map<std::string, Bytes> Files() const {
    std::map<std::string, Bytes> files;
    for (const char* name : kNames)
      if (FileExists(dir_.file(name))) files[name] = ReadFileBytes(dir_.file(name));
    return files;
  }

  Shown OpenCopy(const std::map<std::string, Bytes>& files) {
    for (const char* name : kNames) std::remove(crash_.file(name).c_str());
    for (const auto& [name, bytes] : files) WriteFileBytes(crash_.file(name), bytes);
    if (crashTask_ == nullptr) BTNEWTASK(&crashTask_, PString(crash_.path()), 0);
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, crashTask_, PString("JIM"), kRecordLength, 0, KeyDescription({}));
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    const Shown shown = ShowAll(fb);
    BTDISPOSEFILEBLOCK(&fb);
    return shown;
  }

  ScratchDir crash_;
  TaskHandle crashTask_ = nullptr;
};

struct KillCase {
  const char* name;
  int64_t cacheBytes;
  bool writeBehind;
  // The changes after the commit; before them it may change and commit again.
  std::function<void(FileBlockHandle)> beforeCommit, change;
};

TEST_F(JournalImages, AKilledFileBlockOpensAsTheCommitLeftItWhateverTheCacheHeld) {
  const std::vector<KillCase> cases = {
      {"a cached record rewritten twice", 1 << 20, false, nullptr,
       [](FileBlockHandle fb) {
         ReadAll(fb);
         Put(fb, 5, 1);
         Put(fb, 5, 2);
       }},
      // Its block is read while the first rewrite is held: the cache shows that rewrite, which
      // the file does not hold yet and which must not pass for the commit's bytes.
      {"a record rewritten, then its block read, then rewritten again", 1 << 20, false, nullptr,
       [](FileBlockHandle fb) {
         Put(fb, 5, 1);
         ReadAll(fb);
         Put(fb, 5, 2);
         BTDELETEREC(fb, 5);
       }},
      {"cached records deleted and rewritten", 1 << 20, false, nullptr,
       [](FileBlockHandle fb) {
         ReadAll(fb);
         for (int32_t n = 1; n < kRecords; n += 3) BTDELETEREC(fb, n);
         for (int32_t n = 2; n < kRecords; n += 3) Put(fb, n, 1);
       }},
      // The commit itself holds a change made over a block cached before it.
      {"a block read before a commit that changed it, changed again", 1 << 20, false,
       [](FileBlockHandle fb) {
         ReadAll(fb);
         Put(fb, 5, 1);
         BTDELETEREC(fb, 6);
       },
       [](FileBlockHandle fb) {
         Put(fb, 5, 2);
         Put(fb, 7, 2);
         int32_t n = 0;
         BTADDREC(fb, &n, RecordOf(6, 2).data());  // takes number 6 back from the free chain
       }},
      {"records written behind, rewritten and deleted", 1 << 20, true, nullptr,
       [](FileBlockHandle fb) {
         ReadAll(fb);
         for (int32_t n = 1; n < kRecords; n += 2) Put(fb, n, 1);
         for (int32_t n = 1; n < kRecords; n += 4) Put(fb, n, 2);
         for (int32_t n = 3; n < kRecords; n += 8) BTDELETEREC(fb, n);
       }},
      // A cache of three blocks: blocks written behind are written back (through the journal)
      // when their room is needed, then read again and changed again.
      {"records written behind in a cache smaller than the file", 3 << 12, true, nullptr,
       [](FileBlockHandle fb) {
         for (int round = 1; round <= 3; ++round) {
           ReadAll(fb);
           for (int32_t n = round; n < kRecords; n += 5) Put(fb, n, round);
           for (int32_t n = round + 1; n < kRecords; n += 37) BTDELETEREC(fb, n);
         }
       }},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileBlockHandle fb = CreateCommitted(c.cacheBytes, c.writeBehind);
    if (c.beforeCommit) {
      c.beforeCommit(fb);
      KestroFlushFileBlock(fb);
    }
    ASSERT_EQ(Status(), Ok());
    // Seen through copies of the files, so that the case's own reads decide what is cached.
    const Shown committed = OpenCopy(Files());
    KestroSetJournalHoldLimit(16 << 20);  // the changes are held until the kill
    c.change(fb);
    ASSERT_EQ(Status(), Ok());
    const std::map<std::string, Bytes> killed = Kill(fb);
    ASSERT_NE(ShowAll(fb), committed) << "the case changes nothing";
    EXPECT_EQ(OpenCopy(killed), committed);
    BTCLOSEFILEBLOCK(fb);
    BTDISPOSEFILEBLOCK(&fb);
    ASSERT_EQ(Status(), Ok());
  }
}

// The images handed to the journal are lost when the journal write that should keep them fails
// (the rewrites go on: their images are read from the file at the spill). Neither the rewrites
// held with the images they came with nor the bytes written behind over those records since may
// pass for their images.
TEST_F(JournalImages, ImagesLostToAFailedJournalWriteAreReadFromTheFileAgain) {
  constexpr int32_t kMany = 12000;  // the images of round one fill more than a batch
  for (bool writeBehind : {false, true}) {
    SCOPED_TRACE(writeBehind ? "written behind" : "written through");
    FileBlockHandle fb = CreateCommitted(4 << 20, writeBehind, kMany);
    ASSERT_EQ(Status(), Ok());
    const Shown committed = OpenCopy(Files());
    ReadAll(fb, kMany);
    KestroFailDos(KestroDosWrite, 0, 5);  // nothing else writes: the first batch of images fails
    for (int32_t n = 1; n <= kMany; ++n) Put(fb, n, 1);
    for (int32_t n = 1; n <= kMany; n += 2) Put(fb, n, 2);
    ASSERT_EQ(Status(), Ok());
    const std::map<std::string, Bytes> killed = Kill(fb);
    EXPECT_EQ(OpenCopy(killed), committed);
    BTCLOSEFILEBLOCK(fb);
    BTDISPOSEFILEBLOCK(&fb);
    EXPECT_EQ(Status(), Ok());
    KestroResetFaults();
  }
}

// The records a commit overwrites after deletes and rewrites of cached records are not read back
// from the data file: with the whole file in the cache, a commit that journals their committed
// images reads only its header area, the first bytes that identify the file and the records that
// lie across two blocks, where without the cache it reads the records' blocks. A commit that
// writes them forward reads neither, cache or not.
TEST_F(JournalImages, ACommitReadsNoCachedRecordBack) {
  constexpr int64_t kReadBack = int64_t{1} << 40;  // fewest runs written forward: never
  constexpr int64_t kIdentity = 256 + 4096;        // the header area and the identifying bytes
  // A record that straddles two blocks is read back: at most one per block boundary.
  constexpr int64_t kStraddling = (int64_t{kRecords} * kRecordLength / 4096 + 1) * kRecordLength;
  struct Case {
    int64_t forwardRuns, cacheBytes, atLeast, atMost;
  } cases[] = {
      {kReadBack, 0, int64_t{kRecords} * kRecordLength * 9 / 10, int64_t{1} << 30},
      {kReadBack, 1 << 20, 0, kIdentity + kStraddling},
      {1, 0, 0, kIdentity},
      {1, 1 << 20, 0, kIdentity},
  };
  for (const Case& c : cases) {
    KestroSetJournalForwardRuns(c.forwardRuns);
    FileBlockHandle fb = CreateCommitted(c.cacheBytes, false);
    ReadAll(fb);
    for (int32_t n = 1; n <= kRecords; n += 2) BTDELETEREC(fb, n);
    for (int32_t n = 2; n <= kRecords; n += 4) Put(fb, n, 1);
    ASSERT_EQ(Status(), Ok());
    KestroResetIoCounters();
    KestroFlushFileBlock(fb);
    ASSERT_EQ(Status(), Ok());
    KestroIoCounters counters{};
    KestroGetIoCounters(&counters);
    const std::string what = "forward from " + std::to_string(c.forwardRuns) + " runs, cache " +
                             std::to_string(c.cacheBytes);
    EXPECT_GE(counters.bytesRead, c.atLeast) << what;
    EXPECT_LE(counters.bytesRead, c.atMost) << what;
    BTCLOSEFILEBLOCK(fb);
    BTDISPOSEFILEBLOCK(&fb);
    // Either way the reopened file block shows what the commit wrote.
    EXPECT_EQ(OpenCopy(Files()).used, kRecords / 2) << what;
  }
  KestroSetJournalForwardRuns(-1);
}

}  // namespace
}  // namespace kestro_test
