// A failed flush or close loses nothing and hides nothing. A file block is filled, checkpointed
// and changed again (adds that reuse freed records, deletes, rewrites), so that both the pages
// and the headers of both files wait to be written; then KestroFlushFileBlock or BTCLOSEFILEBLOCK
// meets one fault at its k-th seek, read, write, sync or close, for every k it makes. The operation
// must report the failure (but a read's, which a later read may make good); after the fault is
// cleared a retry, a close and a reopen must show every record and every entry of the model, with
// both indexes sound. With the rollback journal the same holds for a commit that journals the
// committed images of what it overwrites and for one that writes its held overwrites forward (a
// fault after its commit point leaves it to be finished by the retry).
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<char>;
using EntrySet = std::set<Entry>;

constexpr int16_t kRecordLength = 24;
constexpr int kFirstAdds = 1500;  // before the checkpoint: about 25 leaves per key
constexpr int kLaterAdds = 400;   // after it: the 300 deleted in between reused, then growth

Bytes RecordOf(int32_t n, int version) {
  Bytes r(kRecordLength);
  std::snprintf(r.data(), r.size(), "rec %06d v%d", n, version);
  return r;
}
std::string UniqueKey(int32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "U%07d", n * 7919 % 100003);
  return text;
}
std::string SharedKey(int32_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "S%02d", n % 41);
  return text;
}

enum class Operation { Flush, Close };

struct Fault {
  KestroDosService service;
  int16_t dosError;  // 0: a short transfer
};

int64_t Calls(KestroDosService service) {
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  switch (service) {
    case KestroDosSeek:
      return io.seeks;
    case KestroDosRead:
      return io.reads;
    case KestroDosWrite:
      return io.writes;
    case KestroDosSync:
      return io.syncs;
    default:
      return -1;  // closes are not counted: a close makes exactly one per file
  }
}

// Without the journal; with it, the commit journaling committed images or writing forward.
enum class Journal { Off, Images, Forward };

struct Param {
  Operation operation;
  int32_t poolBuffers;
  bool writeBehind = false;  // records held in a record cache of 1 MiB until the operation
  Journal journal = Journal::Off;
};
void PrintTo(const Param& p, std::ostream* os) {
  const char* journals[] = {"", ", journal", ", journal written forward"};
  *os << (p.operation == Operation::Flush ? "flush" : "close") << ", pool " << p.poolBuffers
      << (p.writeBehind ? ", write-behind" : "") << journals[static_cast<int>(p.journal)];
}

class FlushCloseFaults : public TaskTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetPagePoolSize(GetParam().poolBuffers);
    KestroSetRecordCacheSize(GetParam().writeBehind ? 1 << 20 : 0);
    KestroSetJournalForwardRuns(GetParam().journal == Journal::Forward ? 1 : int64_t{1} << 40);
    ASSERT_EQ(Status(), Ok());
  }
  void TearDown() override {
    TaskTest::TearDown();
    KestroSetRecordCacheSize(0);
  }

  // Fills a new file block, checkpoints it and changes it again; the model follows.
  FileBlockHandle Build() {
    records_.clear();
    keys_[1].clear();
    keys_[2].clear();
    FileBlockHandle fb = Declare("FCF", kRecordLength, {{8, 0}, {3, 1}});
    KestroSetJournal(fb, GetParam().journal != Journal::Off);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    KestroSetWriteBehind(fb, GetParam().writeBehind);
    for (int i = 0; i < kFirstAdds; ++i) Add(fb);
    KestroFlushFileBlock(fb);
    EXPECT_EQ(Status(), Ok());
    for (int32_t n = 3; n <= kFirstAdds; n += 5) Remove(fb, n);
    for (int i = 0; i < kLaterAdds; ++i) Add(fb);
    for (int32_t n = 1; n <= kFirstAdds; n += 7) {
      if (records_.count(n) == 0) continue;
      BTPUTREC(fb, n, RecordOf(n, 1).data());
      EXPECT_EQ(Status(), Ok());
      records_[n] = RecordOf(n, 1);
    }
    return fb;
  }

  void Add(FileBlockHandle fb) {
    int32_t n = 0;
    BTADDREC(fb, &n, RecordOf(0, 0).data());
    BTPUTREC(fb, n, RecordOf(n, 0).data());
    BTADDKEY(fb, 1, n, PString(UniqueKey(n)));
    BTADDKEY(fb, 2, n, PString(SharedKey(n)));
    ASSERT_EQ(Status(), Ok());
    records_[n] = RecordOf(n, 0);
    keys_[1].insert({UniqueKey(n), n});
    keys_[2].insert({SharedKey(n), n});
  }

  void Remove(FileBlockHandle fb, int32_t n) {
    BTDELETEKEY(fb, 1, n, PString(UniqueKey(n)));
    BTDELETEKEY(fb, 2, n, PString(SharedKey(n)));
    BTDELETEREC(fb, n);
    ASSERT_EQ(Status(), Ok());
    records_.erase(n);
    keys_[1].erase({UniqueKey(n), n});
    keys_[2].erase({SharedKey(n), n});
  }

  void RunOperation(FileBlockHandle fb) {
    if (GetParam().operation == Operation::Flush) {
      KestroFlushFileBlock(fb);
    } else {
      BTCLOSEFILEBLOCK(fb);
    }
  }

  // Calls of the service one fault-free run of the operation makes.
  int64_t CallsOfOperation(KestroDosService service) {
    // A close makes one per file, the journal's (first) included.
    if (service == KestroDosClose)
      return GetParam().operation != Operation::Close ? 0
             : GetParam().journal != Journal::Off     ? 3
                                                      : 2;
    FileBlockHandle fb = Build();
    const int64_t before = Calls(service);
    RunOperation(fb);
    EXPECT_EQ(Status(), Ok());
    const int64_t calls = Calls(service) - before;
    BTDISPOSEFILEBLOCK(&fb);
    return calls;
  }

  // The file block as it lies on disk, opened by a new handle, against the model.
  void ExpectFilesHoldTheModel(const std::string& what) {
    FileBlockHandle fb = Declare("FCF", kRecordLength, {{8, 0}, {3, 1}});
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok()) << what;
    EXPECT_EQ(BTUSEDRECS(fb), static_cast<int32_t>(records_.size())) << what;
    for (const auto& [n, bytes] : records_) {
      Bytes read(kRecordLength);
      BTGETREC(fb, n, read.data());
      ASSERT_EQ(read, bytes) << what << ": record " << n;
    }
    for (int16_t k = 1; k <= 2; ++k) {
      char message[200] = "";
      EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << what << ": " << message;
      const std::vector<Entry> held = ScanEntries(fb, k);
      EXPECT_EQ(EntrySet(held.begin(), held.end()), keys_[k]) << what << ": key " << k;
      EXPECT_EQ(BTUSEDKEYS(fb, k), static_cast<int32_t>(keys_[k].size())) << what;
    }
    BTDISPOSEFILEBLOCK(&fb);
  }

  // A close that must succeed, then the files against the model; the handle goes.
  void CloseAndExpectTheModel(FileBlockHandle fb, const std::string& what) {
    BTCLOSEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok()) << what << ": close";
    ExpectFilesHoldTheModel(what);
    BTDISPOSEFILEBLOCK(&fb);
  }

  std::map<int32_t, Bytes> records_;
  EntrySet keys_[3];
};

// The calls a fault falls on: every one of the first and the last kEdge, and between them every
// so many, so that the long runs of like writes (a commit writing hundreds of records through)
// cost some hundred runs, not thousands.
int32_t NextSkip(int32_t skip, int64_t calls) {
  constexpr int32_t kEdge = 64;
  if (skip + 1 < kEdge || skip + 1 >= calls - kEdge) return skip + 1;
  const auto stride = static_cast<int32_t>(std::max<int64_t>(1, (calls - 2 * kEdge) / 64));
  return static_cast<int32_t>(std::min<int64_t>(skip + stride, calls - kEdge));
}

TEST_P(FlushCloseFaults, EveryFaultIsReportedAndARetryWritesWhatIsLeft) {
  const Fault faults[] = {{KestroDosSeek, 5},  {KestroDosRead, 5},  {KestroDosWrite, 5},
                          {KestroDosWrite, 6}, {KestroDosWrite, 0}, {KestroDosSync, 5},
                          {KestroDosClose, 5}};
  const char* names[] = {"create", "open", "close", "delete", "seek", "read", "write", "sync"};
  int runs = 0;
  for (const Fault& fault : faults) {
    const int64_t calls = CallsOfOperation(fault.service);
    for (int32_t skip = 0; skip < calls; skip = NextSkip(skip, calls)) {
      const std::string what = std::string(names[fault.service]) + " " + std::to_string(skip) +
                               " failing with " + std::to_string(fault.dosError);
      FileBlockHandle fb = Build();
      KestroFailDos(fault.service, skip, fault.dosError);
      RunOperation(fb);
      // A failed read of committed images may be made good by reading them again later; the
      // journal's own close comes after the commit, when it holds nothing more.
      const bool journalClose =
          fault.service == KestroDosClose && GetParam().journal != Journal::Off && skip == 0;
      if (fault.service != KestroDosRead && !journalClose) {
        EXPECT_FALSE(BTOK()) << what << ": the failure was not reported";
      }
      if (!BTOK() && GetParam().operation == Operation::Close) {
        EXPECT_EQ(BTERROR(), ErrCloseFailed) << what;
      }
      KestroResetFaults();
      RunOperation(fb);  // the retry
      EXPECT_EQ(Status(), Ok()) << what << ": retry";
      CloseAndExpectTheModel(fb, what);
      ++runs;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 20);
}

// Work goes on after a failed flush: adds and deletes succeed (a write to the files first finishes
// what the flush left, such as a commit past its commit point), and the next flush and a close
// leave the files holding every change.
class FailedFlush : public FlushCloseFaults {};

TEST_P(FailedFlush, ThenWorkGoesOnAndKeepsEveryChange) {
  const int64_t calls = CallsOfOperation(KestroDosWrite);
  int runs = 0;
  for (int32_t skip = 0; skip < calls; skip = NextSkip(skip, calls)) {
    const std::string what = "write " + std::to_string(skip) + " failing";
    FileBlockHandle fb = Build();
    KestroFailDos(KestroDosWrite, skip, 5);
    KestroFlushFileBlock(fb);
    EXPECT_FALSE(BTOK()) << what << ": the failure was not reported";
    KestroResetFaults();
    for (int i = 0; i < 20; ++i) Add(fb);
    for (int32_t n = 4; n <= kFirstAdds; n += 97)
      if (records_.count(n) != 0) Remove(fb, n);
    KestroFlushFileBlock(fb);
    EXPECT_EQ(Status(), Ok()) << what << ": the next flush";
    CloseAndExpectTheModel(fb, what);
    ++runs;
    if (HasFailure()) return;
  }
  EXPECT_GE(runs, 10);
}

// A close that failed leaves the file block open: a reopen through the same handle finds it open
// and the next close writes what the failed one could not.
class FailedClose : public FlushCloseFaults {};

TEST_P(FailedClose, KeepsTheFileBlockOpenUntilACloseSucceeds) {
  FileBlockHandle fb = Build();
  KestroFailDos(KestroDosWrite, 1, 5);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  KestroFileBlockInfo info{};
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
  EXPECT_EQ(info.isOpen, 1);
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  int32_t ref = 0;
  const int32_t live = records_.begin()->first;
  BTFINDKEY(fb, 1, &ref, PString(UniqueKey(live)));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(ref, live);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  ExpectFilesHoldTheModel("after the second close");
}

// A disposal after a failed close still succeeds and frees the file block; what could not be
// written is given up, and the files open again.
TEST_P(FailedClose, ThenADisposalReleasesTheFiles) {
  FileBlockHandle fb = Build();
  KestroFailDos(KestroDosWrite, 0, 5);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  KestroFailDos(KestroDosWrite, 0, 5);
  BTDISPOSEFILEBLOCK(&fb);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(fb, nullptr);
  KestroResetFaults();
  FileBlockHandle again = Declare("FCF", kRecordLength, {{8, 0}, {3, 1}});
  BTOPENFILEBLOCK(again);  // the sharing locks of the first open are gone
  EXPECT_EQ(Status(), Ok());
}

std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
  const char* journals[] = {"", "Journal", "JournalForward"};
  return std::string(info.param.operation == Operation::Flush ? "Flush" : "Close") + "Pool" +
         std::to_string(info.param.poolBuffers) + (info.param.writeBehind ? "WriteBehind" : "") +
         journals[static_cast<int>(info.param.journal)];
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushCloseFaults,
                         ::testing::Values(Param{Operation::Flush, 10}, Param{Operation::Close, 10},
                                           Param{Operation::Flush, 1000},
                                           Param{Operation::Close, 1000},
                                           Param{Operation::Flush, 10, true},
                                           Param{Operation::Close, 1000, true},
                                           Param{Operation::Flush, 10, false, Journal::Images},
                                           Param{Operation::Close, 1000, false, Journal::Images},
                                           Param{Operation::Flush, 1000, false, Journal::Forward},
                                           Param{Operation::Close, 10, false, Journal::Forward},
                                           Param{Operation::Flush, 10, true, Journal::Forward},
                                           Param{Operation::Close, 1000, true, Journal::Forward}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, FailedFlush,
                         ::testing::Values(Param{Operation::Flush, 10},
                                           Param{Operation::Flush, 10, false, Journal::Images},
                                           Param{Operation::Flush, 1000, false, Journal::Forward},
                                           Param{Operation::Flush, 10, true, Journal::Forward}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, FailedClose,
                         ::testing::Values(Param{Operation::Close, 10},
                                           Param{Operation::Close, 1000},
                                           Param{Operation::Close, 1000, true},
                                           Param{Operation::Close, 1000, false, Journal::Forward}),
                         CaseName);

}  // namespace
}  // namespace kestro_test
