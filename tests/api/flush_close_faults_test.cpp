// A failed flush or close loses nothing and hides nothing. A file block is filled, checkpointed
// and changed again (adds that reuse freed records, deletes, rewrites), so that both the pages
// and the headers of both files wait to be written; then KestroFlushFileBlock or BTCLOSEFILEBLOCK
// meets one fault at its k-th seek, write, sync or close, for every k it makes. The operation
// must report the failure; after the fault is cleared a retry, a close and a reopen must show
// every record and every entry of the model, with both indexes sound.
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
    case KestroDosWrite:
      return io.writes;
    case KestroDosSync:
      return io.syncs;
    default:
      return -1;  // closes are not counted: a close makes exactly one per file
  }
}

struct Param {
  Operation operation;
  int32_t poolBuffers;
  bool writeBehind = false;  // records held in a record cache of 1 MiB until the operation
};
void PrintTo(const Param& p, std::ostream* os) {
  *os << (p.operation == Operation::Flush ? "flush" : "close") << ", pool " << p.poolBuffers
      << (p.writeBehind ? ", write-behind" : "");
}

class FlushCloseFaults : public TaskTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetPagePoolSize(GetParam().poolBuffers);
    KestroSetRecordCacheSize(GetParam().writeBehind ? 1 << 20 : 0);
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
    FileBlockHandle fb = CreateOpen("FCF", kRecordLength, {{8, 0}, {3, 1}});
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
    if (service == KestroDosClose) return GetParam().operation == Operation::Close ? 2 : 0;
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

  std::map<int32_t, Bytes> records_;
  EntrySet keys_[3];
};

TEST_P(FlushCloseFaults, EveryFaultIsReportedAndARetryWritesWhatIsLeft) {
  const Fault faults[] = {{KestroDosSeek, 5},  {KestroDosWrite, 5}, {KestroDosWrite, 6},
                          {KestroDosWrite, 0}, {KestroDosSync, 5},  {KestroDosClose, 5}};
  const char* names[] = {"create", "open", "close", "delete", "seek", "read", "write", "sync"};
  int runs = 0;
  for (const Fault& fault : faults) {
    const int64_t calls = CallsOfOperation(fault.service);
    for (int32_t skip = 0; skip < calls; ++skip) {
      const std::string what = std::string(names[fault.service]) + " " + std::to_string(skip) +
                               " failing with " + std::to_string(fault.dosError);
      FileBlockHandle fb = Build();
      KestroFailDos(fault.service, skip, fault.dosError);
      RunOperation(fb);
      EXPECT_FALSE(BTOK()) << what << ": the failure was not reported";
      if (GetParam().operation == Operation::Close) {
        EXPECT_EQ(BTERROR(), ErrCloseFailed) << what;
      }
      KestroResetFaults();
      RunOperation(fb);  // the retry
      EXPECT_EQ(Status(), Ok()) << what << ": retry";
      BTCLOSEFILEBLOCK(fb);
      EXPECT_EQ(Status(), Ok()) << what << ": close";
      ExpectFilesHoldTheModel(what);
      BTDISPOSEFILEBLOCK(&fb);
      ++runs;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 20);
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
  return std::string(info.param.operation == Operation::Flush ? "Flush" : "Close") + "Pool" +
         std::to_string(info.param.poolBuffers) + (info.param.writeBehind ? "WriteBehind" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushCloseFaults,
                         ::testing::Values(Param{Operation::Flush, 10}, Param{Operation::Close, 10},
                                           Param{Operation::Flush, 1000},
                                           Param{Operation::Close, 1000},
                                           Param{Operation::Flush, 10, true},
                                           Param{Operation::Close, 1000, true}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, FailedClose,
                         ::testing::Values(Param{Operation::Close, 10},
                                           Param{Operation::Close, 1000},
                                           Param{Operation::Close, 1000, true}),
                         CaseName);

}  // namespace
}  // namespace kestro_test
