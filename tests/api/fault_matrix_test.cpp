// The fault at every step: a workload of record and key operations (adds that split pages, move
// items into neighbours and grow the root; deletes that borrow, merge and shrink it; lookups that
// evict dirty pages) runs again and again, and in each run every m-th operation meets one fault —
// the k-th seek, read or write it makes fails with DOS error 5 or 6, or moves half its bytes.
// After each fault that fired, the fault is cleared and the file block closed and reopened; then
// both indexes must verify, hold exactly the entries of the operations that reported success, and
// count exactly the records that were added and not deleted. At the end of each run every entry
// and every record is compared with a model.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<uint8_t>;
using EntrySet = std::set<std::pair<std::string, int32_t>>;

constexpr int16_t kRecordLength = 16;
// More pages than the ring holds, so that operations evict dirty pages of earlier ones.
constexpr int kItems = 500;    // adds: the root splits at 63, leaves split and pass items on
constexpr int kDeletes = 490;  // deletes: leaves borrow and merge, the root shrinks again
constexpr int kEvery = 4;      // every kEvery-th operation of a run meets the fault

std::string Key1(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", (i * 37) % 1000);  // not in key order
  return text;
}
std::string Key2(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "D%05d", i % 5);  // duplicates, told apart by the record
  return text;
}
Bytes RecordOf(int i) {
  Bytes r(kRecordLength);
  for (int b = 0; b < kRecordLength; ++b) r[b] = static_cast<uint8_t>(i * 7 + b);
  return r;
}

struct Fault {
  KestroDosService service;
  int16_t dosError;  // 0: a short transfer
  int32_t skip;
  int phase;
};

struct Tally {
  int runs = 0;
  int fired = 0;
  int failedCloses = 0;
  int unsoundIndexes = 0;  // checks after a fault that found an index unsound
  int unsoundRuns = 0;     // runs in which some check did
  int wrongEntries = 0;
  int wrongRecords = 0;
};

int64_t ServiceCount(KestroDosService service) {
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  switch (service) {
    case KestroDosSeek:
      return io.seeks;
    case KestroDosRead:
      return io.reads;
    default:
      return io.writes;
  }
}

class FaultMatrix : public TaskTest {
 protected:
  // Thousands of closes: durability is not what is checked here.
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetSyncOnClose(false);
  }
  void TearDown() override {
    KestroSetSyncOnClose(true);  // the default, for the tests that follow in this process
    TaskTest::TearDown();
  }

  // Runs the workload once without a fault, then once for every fault of the service that its
  // operations can meet; checks that more than leastFired fired and that none did harm.
  void CheckEveryFault(KestroDosService service, int leastFired);

  // One run of the workload with the fault given (none when fault is null). Returns, per
  // service, the most calls one operation made, so that the caller knows which k exist.
  std::map<KestroDosService, int64_t> Run(const Fault* fault, Tally& tally) {
    std::map<KestroDosService, int64_t> most;
    fb_ = CreateOpen("MTX", kRecordLength, {{4, 0}, {6, 1}});
    if (writeBehind_) KestroSetWriteBehind(fb_, true);  // kept by every reopen
    keys_[1].clear();
    keys_[2].clear();
    records_.clear();
    recordOf_.clear();
    op_ = 0;
    fault_ = fault;
    tally_ = &tally;
    most_ = &most;
    ++tally.runs;
    const int unsoundBefore = tally.unsoundIndexes;

    for (int i = 0; i < kItems; ++i) AddItem(i);
    for (int d = 0; d < kDeletes; ++d) DeleteItem((d * 53) % kItems);
    CheckEverything();
    if (tally.unsoundIndexes > unsoundBefore) ++tally.unsoundRuns;
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    BTDISPOSEFILEBLOCK(&fb_);
    return most;
  }

  void AddItem(int i) {
    int32_t n = 0;
    const Bytes record = RecordOf(i);
    bool ok = Op([&] { BTADDREC(fb_, &n, record.data()); },
                 [&](bool done) { return BTUSEDRECS(fb_) == Live() + (done ? 1 : 0); });
    if (!ok) return;
    records_[n] = record;
    recordOf_[i] = n;
    AddKey(1, Key1(i), n);
    AddKey(2, Key2(i), n);
    Op([&] {
      int32_t ref = 0;
      BTFINDKEY(fb_, 1, &ref, PString(Key1(i / 2)));
    });
    Op([&] {
      int32_t ref = 0;
      KeyBuffer key(Key2(i + 1));
      BTSEARCHKEY(fb_, 2, &ref, key.get());
    });
    ReadRecordOf(i / 2);
  }

  // With write-behind, records are read between the changes, so that blocks holding records not
  // yet written move in and out of the record cache.
  void ReadRecordOf(int item) {
    const auto found = recordOf_.find(item);
    if (!writeBehind_ || found == recordOf_.end()) return;
    Op([&] {
      Bytes read(kRecordLength);
      BTGETREC(fb_, found->second, read.data());
    });
  }

  void AddKey(int16_t k, const std::string& key, int32_t n) {
    const bool ok = Op([&] { BTADDKEY(fb_, k, n, PString(key)); },
                       [&](bool done) { return HasEntry(k, key, n) == done; });
    if (ok) keys_[k].insert({key, n});
  }

  void DeleteItem(int i) {
    auto found = recordOf_.find(i);
    if (found == recordOf_.end()) return;
    const int32_t n = found->second;
    for (int16_t k : {1, 2}) {
      const std::string key = k == 1 ? Key1(i) : Key2(i);
      if (keys_[k].count({key, n}) == 0) continue;
      const bool ok = Op([&] { BTDELETEKEY(fb_, k, n, PString(key)); },
                         [&](bool done) { return HasEntry(k, key, n) != done; });
      if (ok) keys_[k].erase({key, n});
    }
    Op([&] {
      KeyBuffer key;
      int32_t ref = 0;
      BTRANKTOKEY(fb_, 2, &ref, key.get(), static_cast<int32_t>(keys_[2].size() / 2 + 1));
    });
    Op([&] {
      int32_t rank = 0;
      BTKEYTORANK(fb_, 1, 0, PString(Key1(i + 7)), &rank);
    });
    ReadRecordOf((i * 7 + 3) % kItems);
    Op([&] {
      KeyBuffer key(Key1(i + 3));
      int32_t ref = 0;
      BTNEXTKEY(fb_, 1, &ref, key.get());
    });
    const bool ok = Op([&] { BTDELETEREC(fb_, n); },
                       [&](bool done) { return BTUSEDRECS(fb_) == Live() - (done ? 1 : 0); });
    if (!ok) {
      // The record stays in use, but a short write may have put part of the link into its
      // first bytes: the one record the caller gave up is not compared.
      records_[n].clear();
      return;
    }
    records_.erase(n);
    recordOf_.erase(i);
  }

  // Runs one exported operation, with the fault when it is this operation's turn, and reports
  // whether it succeeded. When the fault fired, checks the files after a close and a reopen;
  // effect(done) tells whether the operation's own change is there exactly when it reported
  // success (it runs before the model takes the change in).
  bool Op(
      const std::function<void()>& call,
      const std::function<bool(bool)>& effect = [](bool) { return true; }) {
    const bool faulted = fault_ != nullptr && op_ % kEvery == fault_->phase;
    ++op_;
    const int64_t before[3] = {ServiceCount(KestroDosSeek), ServiceCount(KestroDosRead),
                               ServiceCount(KestroDosWrite)};
    if (faulted) KestroFailDos(fault_->service, fault_->skip, fault_->dosError);
    call();
    const bool ok = BTOK();
    KestroResetFaults();
    const KestroDosService services[3] = {KestroDosSeek, KestroDosRead, KestroDosWrite};
    for (int s = 0; s < 3; ++s) {
      int64_t& m = (*most_)[services[s]];
      m = std::max(m, ServiceCount(services[s]) - before[s]);
    }
    if (!faulted) {
      // A lookup may miss an entry whose add failed: an answer, not a failure.
      EXPECT_NE(BTERRORCLASS(), ErrorClassFailure) << "operation " << op_ << ": " << BTERROR();
      return ok;
    }
    const int64_t calls = ServiceCount(fault_->service) - before[fault_->service - KestroDosSeek];
    if (calls <= fault_->skip) return ok;  // the operation made fewer calls: nothing fired
    ++tally_->fired;
    CheckAfterFault(ok, effect);
    return ok;
  }

  void CheckAfterFault(bool ok, const std::function<bool(bool)>& effect) {
    BTCLOSEFILEBLOCK(fb_);
    if (!BTOK()) ++tally_->failedCloses;
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    bool sound = true;
    for (int16_t k : {1, 2}) {
      char message[200] = "";
      if (!KestroVerifyIndex(fb_, k, message, sizeof message)) {
        sound = false;
        if (tally_->unsoundIndexes < 5) ADD_FAILURE() << Describe() << ": key " << k << message;
      }
    }
    if (!sound) ++tally_->unsoundIndexes;
    const bool counts = BTUSEDKEYS(fb_, 1) == Size(1) && BTUSEDKEYS(fb_, 2) == Size(2);
    if (!effect(ok) || !counts) {
      if (tally_->wrongEntries + tally_->wrongRecords < 5) {
        ADD_FAILURE() << Describe() << ": the outcome (" << (ok ? "done" : "failed")
                      << ") is not what the files hold";
      }
      ++(counts ? tally_->wrongRecords : tally_->wrongEntries);
    }
  }

  void CheckEverything() {
    for (int16_t k : {1, 2}) {
      EntrySet held;
      BTCLEARKEY(fb_, k);
      KeyBuffer key;
      int32_t ref = 0;
      for (;;) {
        BTNEXTKEY(fb_, k, &ref, key.get());
        if (!BTOK()) break;
        held.insert({key.str(), ref});
      }
      if (held != keys_[k]) {
        ++tally_->wrongEntries;
        ADD_FAILURE() << Describe() << ": key " << k << " holds other entries than were added";
      }
    }
    for (const auto& [n, bytes] : records_) {
      if (bytes.empty()) continue;
      Bytes read(kRecordLength);
      BTGETREC(fb_, n, read.data());
      if (!BTOK() || read != bytes) {
        ++tally_->wrongRecords;
        ADD_FAILURE() << Describe() << ": record " << n << " is not as written";
        break;
      }
    }
    if (BTUSEDRECS(fb_) != Live()) ++tally_->wrongRecords;
  }

  bool HasEntry(int16_t k, const std::string& key, int32_t n) {
    return BTKEYEXISTS(fb_, k, n, PString(key));
  }
  int32_t Size(int16_t k) const { return static_cast<int32_t>(keys_[k].size()); }
  int32_t Live() const { return static_cast<int32_t>(records_.size()); }

  std::string Describe() const {
    const char* names[] = {"create", "open", "close", "delete", "seek", "read", "write"};
    return std::string(names[fault_->service]) + " " + std::to_string(fault_->skip) +
           " failing with " + std::to_string(fault_->dosError) + " at operation " +
           std::to_string(op_);
  }

  bool writeBehind_ = false;
  FileBlockHandle fb_ = nullptr;
  EntrySet keys_[3];
  std::map<int32_t, Bytes> records_;
  std::map<int, int32_t> recordOf_;  // workload item -> record number
  int op_ = 0;
  const Fault* fault_ = nullptr;
  Tally* tally_ = nullptr;
  std::map<KestroDosService, int64_t>* most_ = nullptr;
};

// One case per failing service, so that they run side by side.
class FaultMatrixOf : public FaultMatrix, public ::testing::WithParamInterface<KestroDosService> {};

void FaultMatrix::CheckEveryFault(KestroDosService service, int leastFired) {
  Tally tally;
  const std::map<KestroDosService, int64_t> most = Run(nullptr, tally);
  for (const int16_t dosError : {int16_t{5}, int16_t{6}, int16_t{0}}) {
    if (service == KestroDosSeek && dosError == 0) continue;  // a seek moves no bytes
    for (int32_t skip = 0; skip < most.at(service); ++skip) {
      for (int phase = 0; phase < kEvery; ++phase) {
        const Fault fault{service, dosError, skip, phase};
        Run(&fault, tally);
      }
    }
  }
  std::printf(
      "fault matrix: %d runs, %d faults fired, %d failed closes, %d checks (in %d runs) found an "
      "unsound index, %d wrong entries, %d wrong records\n",
      tally.runs, tally.fired, tally.failedCloses, tally.unsoundIndexes, tally.unsoundRuns,
      tally.wrongEntries, tally.wrongRecords);
  EXPECT_GE(tally.fired, leastFired);
  EXPECT_EQ(tally.failedCloses, 0);
  EXPECT_EQ(tally.unsoundIndexes, 0);
  EXPECT_EQ(tally.wrongEntries, 0);
  EXPECT_EQ(tally.wrongRecords, 0);
}

TEST_P(FaultMatrixOf, NoFaultLeavesAnUnsoundIndexOrALostChange) {
  CheckEveryFault(GetParam(), 1001);
}

// The same with a large page pool, whose buffers are allocated as pages first need them, and a
// record cache of one 4 KiB block, so that records are read from memory and evicted. A pool of
// 5000 or 100000 buffers holds every page of the workload, which then reads nothing: only seeks
// and writes can fail. A negative size -n is a pool given in bytes, n buffers' worth, whose
// buffers are sized to their pages and taken again by others.
class FaultMatrixInPool
    : public FaultMatrix,
      public ::testing::WithParamInterface<std::tuple<KestroDosService, int32_t>> {
 protected:
  void SetUp() override {
    const int32_t size = std::get<1>(GetParam());
    if (size < 0)
      KestroSetPagePoolBytes(int64_t{-size} * KestroPageBufferBytes());
    else
      KestroSetPagePoolSize(size);
    KestroSetRecordCacheSize(4096);
    ASSERT_EQ(Status(), Ok());
    FaultMatrix::SetUp();
  }
  void TearDown() override {
    FaultMatrix::TearDown();
    KestroSetPagePoolSize(10);
    KestroSetRecordCacheSize(0);
  }
};

TEST_P(FaultMatrixInPool, NoFaultLeavesAnUnsoundIndexOrALostChange) {
  CheckEveryFault(std::get<0>(GetParam()), 1001);
}

// The same with write-behind and a record cache of one 4 KiB block, the workload's records two
// blocks: records are held in memory, and the faults meet their write-back when a block leaves
// the cache (the operation that needed the room fails) and at the close after each fault.
class FaultMatrixWriteBehind
    : public FaultMatrix,
      public ::testing::WithParamInterface<std::tuple<KestroDosService, int32_t>> {
 protected:
  void SetUp() override {
    KestroSetPagePoolSize(std::get<1>(GetParam()));
    KestroSetRecordCacheSize(4096);
    ASSERT_EQ(Status(), Ok());
    FaultMatrix::SetUp();
    writeBehind_ = true;
  }
  void TearDown() override {
    FaultMatrix::TearDown();
    KestroSetPagePoolSize(10);
    KestroSetRecordCacheSize(0);
  }
};

TEST_P(FaultMatrixWriteBehind, NoFaultLeavesAnUnsoundIndexOrALostChange) {
  CheckEveryFault(std::get<0>(GetParam()), 200);
}

std::string ServiceName(const ::testing::TestParamInfo<KestroDosService>& info) {
  const char* names[] = {"Create", "Open", "Close", "Delete", "Seek", "Read", "Write"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Services, FaultMatrixOf,
                         ::testing::Values(KestroDosSeek, KestroDosRead, KestroDosWrite),
                         ServiceName);

std::string PoolTestName(
    const ::testing::TestParamInfo<std::tuple<KestroDosService, int32_t>>& info) {
  const int32_t size = std::get<1>(info.param);
  return ServiceName({std::get<0>(info.param), info.index}) + "_" +
         (size < 0 ? std::to_string(-size) + "InBytes" : std::to_string(size));
}

INSTANTIATE_TEST_SUITE_P(Pools, FaultMatrixInPool,
                         ::testing::Combine(::testing::Values(KestroDosSeek, KestroDosWrite),
                                            ::testing::Values(5000, 100000)),
                         PoolTestName);

INSTANTIATE_TEST_SUITE_P(BytePools, FaultMatrixInPool,
                         ::testing::Combine(::testing::Values(KestroDosSeek, KestroDosRead,
                                                              KestroDosWrite),
                                            ::testing::Values(-12)),
                         PoolTestName);

// The larger pools read no page, and the workload reads few records: reads fail in the ring.
INSTANTIATE_TEST_SUITE_P(
    Pools, FaultMatrixWriteBehind,
    ::testing::Values(std::make_tuple(KestroDosSeek, 10), std::make_tuple(KestroDosSeek, 5000),
                      std::make_tuple(KestroDosSeek, 100000), std::make_tuple(KestroDosRead, 10),
                      std::make_tuple(KestroDosWrite, 10), std::make_tuple(KestroDosWrite, 5000),
                      std::make_tuple(KestroDosWrite, 100000)),
    [](const ::testing::TestParamInfo<std::tuple<KestroDosService, int32_t>>& info) {
      return ServiceName({std::get<0>(info.param), info.index}) + "_" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace kestro_test
