// Eight threads at once: each works on a file block of its own and all share one more, with
// mixed record and key operations, closes and reopens, scans and lookups. Every call and the
// reading of its status run under KestroLock, so each thread judges its own outcome. At the end
// nothing is lost: every file block's records are there byte for byte, and every index is sound
// and holds exactly the entries the threads' own bookkeeping says it must.
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 1500;
constexpr int16_t kRecordLength = 24;

// Runs one call and reads its status with no other thread's call in between.
template <typename Call>
StatusValue Locked(Call&& call) {
  KestroLock();
  call();
  const StatusValue status = Status();
  KestroUnlock();
  return status;
}

std::vector<char> RecordOf(int thread, int serial) {
  std::vector<char> record(kRecordLength, 0);
  std::snprintf(record.data(), record.size(), "t%d serial %08d", thread, serial);
  return record;
}
std::string UniqueKey(int thread, int serial) {  // key 1: unique
  char text[24];
  std::snprintf(text, sizeof text, "T%d-%06d", thread, serial);
  return text;
}
std::string GroupKey(int thread) { return "G" + std::to_string(thread); }  // key 2: duplicates

// What one thread put into one file block and has not taken out again.
struct Holdings {
  std::map<int32_t, int> records;  // record number -> serial
};

class ThreadStress : public TaskTest {
 protected:
  FileBlockHandle Make(const std::string& name) {
    return CreateOpen(name, kRecordLength, {{10, 0}, {3, 1}});
  }

  // One round of a thread's work on one file block; failures are counted, never asserted off
  // the main thread.
  static void Round(FileBlockHandle fb, int thread, int serial, std::mt19937& random, bool own,
                    Holdings& held, std::atomic<int>& failures) {
    auto expect = [&](bool ok) {
      if (!ok) ++failures;
    };
    {
      int32_t n = 0;
      const std::vector<char> record = RecordOf(thread, serial);
      // A record and its two keys, each call judged on its own status.
      expect(Locked([&] { BTADDREC(fb, &n, record.data()); }) == Ok());
      expect(Locked([&] { BTADDKEY(fb, 1, n, PString(UniqueKey(thread, serial))); }) == Ok());
      expect(Locked([&] { BTADDKEY(fb, 2, n, PString(GroupKey(thread))); }) == Ok());
      held.records[n] = serial;
      // The same unique key again is refused, and this thread sees its own refusal.
      expect(Locked([&] { BTADDKEY(fb, 1, n + 1, PString(UniqueKey(thread, serial))); }) ==
             Failed(ErrDuplicateKey));

      switch (random() % 6) {
        case 0: {  // take out one of this thread's records with its keys
          auto it = held.records.begin();
          std::advance(it, random() % held.records.size());
          const auto [victim, victimSerial] = *it;
          expect(Locked([&] {
                   BTDELETEKEY(fb, 1, victim, PString(UniqueKey(thread, victimSerial)));
                 }) == Ok());
          expect(Locked([&] { BTDELETEKEY(fb, 2, victim, PString(GroupKey(thread))); }) == Ok());
          expect(Locked([&] { BTDELETEREC(fb, victim); }) == Ok());
          held.records.erase(it);
          break;
        }
        case 1: {  // read one back through its key
          auto it = held.records.begin();
          std::advance(it, random() % held.records.size());
          int32_t ref = 0;
          std::vector<char> read(kRecordLength);
          expect(Locked([&] { BTFINDKEY(fb, 1, &ref, PString(UniqueKey(thread, it->second))); }) ==
                 Ok());
          expect(ref == it->first);
          expect(Locked([&] { BTGETREC(fb, it->first, read.data()); }) == Ok());
          expect(read == RecordOf(thread, it->second));
          break;
        }
        case 2: {  // a scan of this thread's duplicates, held under one lock
          KestroLock();
          int32_t ref = 0;
          KeyBuffer key(GroupKey(thread));
          int seen = 0;
          BTFINDKEY(fb, 2, &ref, PString(GroupKey(thread)));
          for (bool ok = BTOK(); ok; ++seen) {
            key = KeyBuffer(GroupKey(thread));
            BTNEXTKEY(fb, 2, &ref, key.get());
            ok = BTOK() && key.str() == GroupKey(thread);
          }
          KestroUnlock();
          expect(seen == static_cast<int>(held.records.size()));
          break;
        }
        case 3: {  // an absent key is this thread's class-1 answer, not another's
          int32_t ref = 0;
          expect(Locked([&] {
                   BTFINDKEY(fb, 1, &ref, PString("T" + std::to_string(thread) + "-absent"));
                 }) == Failed(ErrKeyNotFound));
          break;
        }
        case 4:
          if (own && serial % 50 == 0) {  // only its own file block may be closed under it
            expect(Locked([&] { BTCLOSEFILEBLOCK(fb); }) == Ok());
            expect(Locked([&] { BTOPENFILEBLOCK(fb); }) == Ok());
          }
          break;
        default: {
          int32_t rank = 0;
          expect(Locked([&] {
                   BTKEYTORANK(fb, 1, n, PString(UniqueKey(thread, serial)), &rank);
                 }) == Ok());
          expect(rank >= 1);
          break;
        }
      }
    }
  }

  // The file block holds exactly what the threads say: records, both indexes, all sound.
  void ExpectHolds(FileBlockHandle fb, const std::vector<std::pair<int, const Holdings*>>& owners) {
    std::set<Entry> unique, grouped;
    size_t records = 0;
    for (const auto& [thread, held] : owners) {
      for (const auto& [n, serial] : held->records) {
        std::vector<char> read(kRecordLength);
        BTGETREC(fb, n, read.data());
        ASSERT_EQ(Status(), Ok());
        EXPECT_EQ(read, RecordOf(thread, serial)) << "record " << n;
        unique.emplace(UniqueKey(thread, serial), n);
        grouped.emplace(GroupKey(thread), n);
        ++records;
      }
    }
    EXPECT_EQ(BTUSEDRECS(fb), static_cast<int32_t>(records));
    for (int16_t k = 1; k <= 2; ++k) {
      char message[200] = "";
      EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << message;
    }
    EXPECT_EQ(ScanEntries(fb, 1), std::vector<Entry>(unique.begin(), unique.end()));
    EXPECT_EQ(ScanEntries(fb, 2), std::vector<Entry>(grouped.begin(), grouped.end()));
  }
};

TEST_F(ThreadStress, EightThreadsOnTheirOwnAndOneSharedFileBlockLoseNothing) {
  KestroSetSyncOnClose(false);  // the reopens of the threads' own blocks need not reach the disk
  FileBlockHandle shared = Make("SHARED");
  std::vector<FileBlockHandle> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(Make("OWN" + std::to_string(t)));
  std::vector<Holdings> ownHeld(kThreads), sharedHeld(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1000u + t);
      for (int serial = 0; serial < kRounds; ++serial) {  // its own block and the shared one
        Round(own[t], t, serial, random, true, ownHeld[t], failures);
        Round(shared, t, serial, random, false, sharedHeld[t], failures);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  KestroSetSyncOnClose(true);
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::pair<int, const Holdings*>> sharedOwners;
  for (int t = 0; t < kThreads; ++t) sharedOwners.emplace_back(t, &sharedHeld[t]);
  for (int pass = 0; pass < 2; ++pass) {  // as left in memory, then as read back from disk
    ExpectHolds(shared, sharedOwners);
    for (int t = 0; t < kThreads; ++t) ExpectHolds(own[t], {{t, &ownHeld[t]}});
    BTCLOSEEACHFILEBLOCK(0);
    ASSERT_EQ(Status(), Ok());
    BTOPENFILEBLOCK(shared);
    for (FileBlockHandle fb : own) BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
  }
}

}  // namespace
}  // namespace kestro_test
