// Durability: KestroFlushFileBlock makes a point from which a plain open of the files is exact,
// even when the process is then abandoned without a close (a forked child that flushes and
// _exit()s); and the syncs that close, create, rebuild and flush make, with sync-on-close on and
// off, and what a failing sync reports.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int16_t kRecordLength = 40;

// Record n's bytes: its number spelled out, then a fill that depends on it and on its version.
std::vector<char> RecordFor(int32_t n, int version = 0) {
  std::vector<char> record(kRecordLength);
  std::snprintf(record.data(), record.size(), "record %07d v%d", n, version);
  for (size_t i = 24; i < record.size(); ++i) record[i] = static_cast<char>('a' + (n + i) % 26);
  return record;
}
std::string UniqueKey(int32_t n) {  // key 1, unique
  char text[16];
  std::snprintf(text, sizeof text, "U%07d", n * 7919 % 1000003);
  return text;
}
std::string SharedKey(int32_t n) {  // key 2, duplicates
  char text[16];
  std::snprintf(text, sizeof text, "S%03d", n % 97);
  return text;
}

// What the files must show: the live records with their versions.
using Expected = std::map<int32_t, int>;

// Runs work in a forked child, which leaves with _exit: no close, no destructor, as a killed
// process would. The child reports through its exit code whether every call succeeded.
bool RunAbandoned(const std::function<bool()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Durability : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetSyncOnClose(true);
  }
  void TearDown() override {
    KestroSetSyncOnClose(true);
    TaskTest::TearDown();
  }

  FileBlockHandle DeclareBlock(int keys) {
    if (keys == 0) return Declare("DUR", kRecordLength, {});
    return Declare("DUR", kRecordLength, {{8, 0}, {4, 1}});
  }

  // Adds record n with its keys; false on any failure.
  static bool Add(FileBlockHandle fb, int keys, int32_t& n, Expected& expected) {
    BTADDREC(fb, &n, RecordFor(0).data());  // the number is known only now: rewrite it
    if (!BTOK()) return false;
    BTPUTREC(fb, n, RecordFor(n).data());
    if (!BTOK()) return false;
    expected[n] = 0;
    if (keys == 0) return true;
    BTADDKEY(fb, 1, n, PString(UniqueKey(n)));
    if (!BTOK()) return false;
    BTADDKEY(fb, 2, n, PString(SharedKey(n)));
    return BTOK();
  }
  static bool Remove(FileBlockHandle fb, int keys, int32_t n, Expected& expected) {
    if (keys > 0) {
      BTDELETEKEY(fb, 1, n, PString(UniqueKey(n)));
      if (!BTOK()) return false;
      BTDELETEKEY(fb, 2, n, PString(SharedKey(n)));
      if (!BTOK()) return false;
    }
    BTDELETEREC(fb, n);
    expected.erase(n);
    return BTOK();
  }

  // Every key index's entries in order, through BTNEXTKEY.
  static std::vector<Entry> Scan(FileBlockHandle fb, int16_t key) {
    std::vector<Entry> out = ScanEntries(fb, key);
    EXPECT_EQ(Status(), Failed(ErrNoNextKey));
    return out;
  }
  static std::vector<Entry> EntriesOf(const Expected& expected, std::string (*keyOf)(int32_t)) {
    std::set<Entry> sorted;
    for (const auto& [n, version] : expected) sorted.emplace(keyOf(n), n);
    return {sorted.begin(), sorted.end()};
  }

  // Opens the files as they lie and checks them against expected: counts, every live record
  // byte for byte, every index sound and holding exactly the live records' keys.
  void ExpectFilesShow(int keys, const Expected& expected) {
    FileBlockHandle fb = DeclareBlock(keys);
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(BTUSEDRECS(fb), static_cast<int32_t>(expected.size()));
    for (const auto& [n, version] : expected) {
      std::vector<char> record(kRecordLength);
      BTGETREC(fb, n, record.data());
      ASSERT_EQ(Status(), Ok()) << "record " << n;
      ASSERT_EQ(record, RecordFor(n, version)) << "record " << n;
    }
    if (keys > 0) {
      for (int16_t k = 1; k <= 2; ++k) {
        char message[200] = "";
        EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << message;
        EXPECT_EQ(BTUSEDKEYS(fb, k), static_cast<int32_t>(expected.size()));
      }
      EXPECT_EQ(Scan(fb, 1), EntriesOf(expected, UniqueKey));
      EXPECT_EQ(Scan(fb, 2), EntriesOf(expected, SharedKey));
    }
    BTDISPOSEFILEBLOCK(&fb);
  }

  static KestroIoCounters Counters() {
    KestroIoCounters c{};
    KestroGetIoCounters(&c);
    return c;
  }
};

// A flush point: how the child fills the file block before its last flush, and what it does
// after that flush (nothing that reaches the files) before it is abandoned.
struct FlushCase {
  const char* name;
  int keys;
  int adds;         // before the first flush
  int removeEvery;  // then every removeEvery-th record is removed (0: none)
  int addsAfter;    // then a first flush, these adds, and a second flush (0: one flush only)
  int rewrites;     // then the first records rewritten (version 1) before the last flush
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushPoint : public Durability, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushPoint, APlainOpenAfterAnAbandonedProcessShowsTheFlushedState) {
  const FlushCase& c = GetParam();
  Expected expected;
  const bool childOk = RunAbandoned([&] {
    FileBlockHandle fb = DeclareBlock(c.keys);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    if (!BTOK()) return false;
    int32_t n = 0;
    for (int i = 0; i < c.adds; ++i)
      if (!Add(fb, c.keys, n, expected)) return false;
    for (int32_t r = 1; c.removeEvery > 0 && r <= c.adds; r += c.removeEvery)
      if (!Remove(fb, c.keys, r, expected)) return false;
    if (c.addsAfter > 0) {
      KestroFlushFileBlock(fb);
      if (!BTOK()) return false;
      for (int i = 0; i < c.addsAfter; ++i)
        if (!Add(fb, c.keys, n, expected)) return false;
    }
    for (int32_t r = 1; r <= c.rewrites; ++r) {
      if (expected.count(r) == 0) continue;
      BTPUTREC(fb, r, RecordFor(r, 1).data());
      if (!BTOK()) return false;
    }
    KestroFlushFileBlock(fb);
    return BTOK();
  });
  ASSERT_TRUE(childOk);
  // The parent replays the child's work on a model to know what the files must hold.
  int32_t next = 0;
  std::vector<int32_t> freed;
  for (int i = 0; i < c.adds; ++i) expected[++next] = 0;
  for (int32_t r = 1; c.removeEvery > 0 && r <= c.adds; r += c.removeEvery) {
    expected.erase(r);
    freed.push_back(r);
  }
  for (int i = 0; i < c.addsAfter; ++i) {
    int32_t n;
    if (!freed.empty()) {  // the free chain hands out the last freed first
      n = freed.back();
      freed.pop_back();
    } else {
      n = ++next;
    }
    expected[n] = 0;
  }
  for (int32_t r = 1; r <= c.rewrites; ++r)
    if (expected.count(r) != 0) expected[r] = 1;
  ExpectFilesShow(c.keys, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushPoint,
                         ::testing::Values(FlushCase{"RecordsOnly", 0, 500, 0, 0, 0},
                                           FlushCase{"RecordsOnlyWithFreeChain", 0, 500, 3, 0, 0},
                                           FlushCase{"ThreeLevelsOfTwoKeys", 2, 5000, 0, 0, 0},
                                           FlushCase{"DeletesLeaveAFreeChain", 2, 3000, 4, 0, 0},
                                           FlushCase{"SecondFlushAfterReuseOfFreedSlots", 2, 3000,
                                                     5, 1500, 0},
                                           FlushCase{"RewrittenRecords", 2, 1000, 0, 0, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a flush nothing is dirty: the close writes only the data header.
TEST_F(Durability, AFlushLeavesNothingForTheCloseButTheDataHeader) {
  FileBlockHandle fb = CreateOpen("DUR", kRecordLength, {{8, 0}, {4, 1}});
  Expected expected;
  int32_t n = 0;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));
  KestroResetIoCounters();
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_GT(Counters().writes, 3);  // pages, two key headers, the data header
  KestroResetIoCounters();
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Counters().writes, 1);
  EXPECT_EQ(Counters().reads, 0);
  ExpectFilesShow(2, expected);
}

// A flush is a checkpoint, not a close: the pages it wrote stay in the pool, clean, so the next
// lookup reads nothing and the close after it writes no page.
TEST_F(Durability, AFlushKeepsItsPagesInThePool) {
  FileBlockHandle fb = CreateOpen("DUR", kRecordLength, {{8, 0}, {4, 1}});
  Expected expected;
  int32_t n = 0;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));  // one page per key
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  KestroResetIoCounters();
  int32_t found = 0;
  BTFINDKEY(fb, 1, &found, PString(UniqueKey(7)));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(found, 7);
  BTFINDKEY(fb, 2, &found, PString(SharedKey(7)));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Counters().reads, 0);
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Counters().writes, 1);  // the data header only
  ExpectFilesShow(2, expected);
}

// The flush leaves the file block open and working; a closed one is flushed with no I/O; an
// unknown handle is refused.
TEST_F(Durability, FlushKeepsTheFileBlockOpenAndRefusesUnknownHandles) {
  FileBlockHandle fb = CreateOpen("DUR", kRecordLength, {{8, 0}, {4, 1}});
  Expected expected;
  int32_t n = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  KestroResetIoCounters();
  KestroFlushFileBlock(fb);
  EXPECT_EQ(Status(), Ok());
  const KestroIoCounters c = Counters();
  EXPECT_EQ(c.reads + c.writes + c.seeks + c.syncs, 0);
  KestroFlushFileBlock(nullptr);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  ExpectFilesShow(2, expected);
}

// A flush whose data-header write fails reports the write's code and stays open; the close
// then writes the header and the files are whole.
TEST_F(Durability, AFailedFlushReportsItsCodeAndTheCloseStillSavesEverything) {
  FileBlockHandle fb = CreateOpen("DUR", kRecordLength, {{8, 0}, {4, 1}});
  Expected expected;
  int32_t n = 0;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));
  KestroFlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  BTADDREC(fb, &n, RecordFor(0).data());  // written at once; only the data header waits
  BTPUTREC(fb, n, RecordFor(n).data());
  expected[n] = 0;
  ASSERT_EQ(Status(), Ok());
  KestroFailDos(KestroDosWrite, 0, 5);  // the flush's first write is the data header
  KestroFlushFileBlock(fb);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  KestroFileBlockInfo info{};
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
  EXPECT_EQ(info.isOpen, 1);
  std::vector<char> record(kRecordLength);
  BTGETREC(fb, 1, record.data());
  EXPECT_EQ(Status(), Ok());
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  // the record added before the failed flush has no keys: check records, then the key count
  FileBlockHandle check = DeclareBlock(2);
  BTOPENFILEBLOCK(check);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BTUSEDRECS(check), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(BTUSEDKEYS(check, 1), static_cast<int32_t>(expected.size()) - 1);
  BTDISPOSEFILEBLOCK(&check);
}

// The syncs each operation makes: one per file after its last write, and the directory after
// a create (a rebuild may create the index file). None with sync-on-close off.
struct SyncCase {
  const char* name;
  int keys;
  bool syncOn;
  int64_t create, flush, close, rebuild;  // syncs of each operation
};
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncCount : public Durability, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncCount, EachOperationSyncsWhatItWrote) {
  const SyncCase& c = GetParam();
  KestroSetSyncOnClose(c.syncOn);
  FileBlockHandle fb = DeclareBlock(c.keys);
  Expected expected;
  auto syncsOf = [&](const std::function<void()>& operation) {
    KestroResetIoCounters();
    operation();
    EXPECT_EQ(Status(), Ok());
    return Counters().syncs;
  };
  EXPECT_EQ(syncsOf([&] { BTCREATEFILEBLOCK(fb); }), c.create);
  BTOPENFILEBLOCK(fb);
  int32_t n = 0;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Add(fb, c.keys, n, expected));
  EXPECT_EQ(syncsOf([&] { KestroFlushFileBlock(fb); }), c.flush);
  EXPECT_EQ(syncsOf([&] { BTCLOSEFILEBLOCK(fb); }), c.close);
  EXPECT_EQ(syncsOf([&] { BTOPENREBUILD(fb); }), c.rebuild);
  EXPECT_EQ(BTUSEDRECS(fb), 50);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncCount,
                         ::testing::Values(SyncCase{"TwoKeys", 2, true, 3, 2, 2, 3},
                                           SyncCase{"NoKeys", 0, true, 2, 1, 1, 1},
                                           SyncCase{"TwoKeysOff", 2, false, 0, 0, 0, 0},
                                           SyncCase{"NoKeysOff", 0, false, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync that fails is a failure of the operation that asked for it, with the operation's
// clean-up: the close (10160) and the flush stay open, so that a second close syncs again; the
// create deletes what it made.
struct SyncFaultCase {
  const char* name;
  int32_t skip;  // syncs that succeed before the failing one
  int16_t dosError;
  int16_t closeCode, createCode, flushCode;
};
void PrintTo(const SyncFaultCase& c, std::ostream* os) { *os << c.name; }

class SyncFault : public Durability, public ::testing::WithParamInterface<SyncFaultCase> {};

TEST_P(SyncFault, AFailedSyncFailsTheOperation) {
  const SyncFaultCase& c = GetParam();
  FileBlockHandle fb = DeclareBlock(2);
  KestroFailDos(KestroDosSync, c.skip, c.dosError);
  BTCREATEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(c.createCode));
  EXPECT_FALSE(FileExists(dir_.file("DUR.MDA")));
  EXPECT_FALSE(FileExists(dir_.file("DUR.MIN")));

  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  Expected expected;
  int32_t n = 0;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Add(fb, 2, n, expected));
  KestroFailDos(KestroDosSync, c.skip, c.dosError);
  KestroFlushFileBlock(fb);
  EXPECT_EQ(Status(), Failed(c.flushCode));
  KestroFileBlockInfo info{};
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
  EXPECT_EQ(info.isOpen, 1);

  KestroFailDos(KestroDosSync, c.skip, c.dosError);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(c.closeCode));
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
  EXPECT_EQ(info.isOpen, 1);  // what is not known to be on the device is not given up
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
  EXPECT_EQ(info.isOpen, 0);
  ExpectFilesShow(2, expected);  // every write was made; only the sync failed
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncFault,
                         ::testing::Values(SyncFaultCase{"FirstSyncDeviceError", 0, 5,
                                                         ErrCloseFailed, ErrDosIo, ErrDosIo},
                                           SyncFaultCase{"SecondSyncBadHandle", 1, 6,
                                                         ErrCloseFailed, ErrBadHandle,
                                                         ErrBadHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro_test
