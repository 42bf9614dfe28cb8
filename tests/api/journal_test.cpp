// The rollback journal: a file block killed after a commit and further changes opens as the
// commit left it; a journal that is damaged, cut short, made for other files or unreadable is
// refused with a class-4 code and changes nothing; a rollback that fails stays to be tried again;
// the journal is off unless asked for.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int16_t kRecordLength = 30;

std::vector<char> RecordOf(int32_t n, int version) {
  std::vector<char> r(kRecordLength);
  std::snprintf(r.data(), r.size(), "journal %06d v%d", n, version);
  return r;
}
std::string KeyOf(int32_t n) {
  char text[12];
  std::snprintf(text, sizeof text, "K%06d", n * 613 % 99991);
  return text;
}

// The state a file block shows: its record counts, its live records and its entries.
struct Shown {
  int32_t used = 0, free = 0, last = 0;
  std::map<int32_t, std::vector<char>> records;
  std::vector<Entry> entries;
  bool operator==(const Shown&) const = default;
};

class Journal : public TaskTest {
 protected:
  static constexpr const char* kNames[] = {"JRN.MDA", "JRN.MIN", "JRN.MJL"};

  FileBlockHandle DeclareIn(TaskHandle task) {
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task, PString("JRN"), kRecordLength, 1, KeyDescription({{7, 0}}));
    EXPECT_EQ(Status(), Ok());
    return fb;
  }

  static Shown Show(FileBlockHandle fb, const std::set<int32_t>& live) {
    Shown s{BTUSEDRECS(fb), BTFREERECS(fb), BTLASTREC(fb), {}, ScanEntries(fb, 1)};
    for (int32_t n : live) {
      std::vector<char> r(kRecordLength);
      BTGETREC(fb, n, r.data());
      s.records[n] = r;
    }
    char message[200] = "";
    EXPECT_TRUE(KestroVerifyIndex(fb, 1, message, sizeof message)) << message;
    return s;
  }

  // A file block with the journal on, committed with 300 records, then changed (deletes,
  // rewrites, adds) with every overwrite journaled at once, and left as a killed process leaves
  // it: the files are copied to `killed` while the file block is still open.
  void KillAfterChanges() {
    KestroSetJournalHoldLimit(0);
    FileBlockHandle fb = DeclareIn(task_);
    KestroSetJournal(fb, true);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    for (int i = 0; i < 300; ++i) Add(fb, 0);
    KestroFlushFileBlock(fb);
    ASSERT_EQ(Status(), Ok());
    committed_ = Show(fb, live_);
    committedLive_ = live_;
    for (int32_t n = 2; n <= 300; n += 6) {
      BTDELETEKEY(fb, 1, n, PString(KeyOf(n)));
      BTDELETEREC(fb, n);
      live_.erase(n);
    }
    for (int32_t n = 1; n <= 300; n += 4)
      if (live_.count(n) != 0) BTPUTREC(fb, n, RecordOf(n, 1).data());
    for (int i = 0; i < 100; ++i) Add(fb, 2);
    ASSERT_EQ(Status(), Ok());
    ASSERT_TRUE(FileExists(dir_.file("JRN.MJL"))) << "the overwrites were journaled";
    for (const char* name : kNames) killed_[name] = ReadFileBytes(dir_.file(name));
    BTCLOSEFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    EXPECT_FALSE(FileExists(dir_.file("JRN.MJL"))) << "a clean close leaves no journal";
  }

  void Add(FileBlockHandle fb, int version) {
    int32_t n = 0;
    BTADDREC(fb, &n, RecordOf(0, version).data());
    BTPUTREC(fb, n, RecordOf(n, version).data());
    BTADDKEY(fb, 1, n, PString(KeyOf(n)));
    ASSERT_EQ(Status(), Ok());
    live_.insert(n);
  }

  // Puts the killed files (as changed by the case) into a fresh directory and opens them there.
  void OpenKilled(const std::map<std::string, Bytes>& files) {
    for (const auto& [name, bytes] : files) WriteFileBytes(crash_.file(name), bytes);
    if (crashTask_ == nullptr) BTNEWTASK(&crashTask_, PString(crash_.path()), 0);
    crashBlock_ = DeclareIn(crashTask_);
    BTOPENFILEBLOCK(crashBlock_);
  }
  std::map<std::string, Bytes> FilesNow() const {
    std::map<std::string, Bytes> now;
    for (const char* name : kNames)
      if (FileExists(crash_.file(name))) now[name] = ReadFileBytes(crash_.file(name));
    return now;
  }
  void TearDown() override {
    if (crashTask_ != nullptr) BTDISPOSETASK(&crashTask_);
    TaskTest::TearDown();
  }

  std::set<int32_t> live_, committedLive_;
  Shown committed_;
  std::map<std::string, Bytes> killed_;
  ScratchDir crash_;
  TaskHandle crashTask_ = nullptr;
  FileBlockHandle crashBlock_ = nullptr;
};

TEST_F(Journal, AKilledFileBlockOpensAsTheLastCommitLeftIt) {
  KillAfterChanges();
  OpenKilled(killed_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_FALSE(FileExists(crash_.file("JRN.MJL"))) << "rolled back and removed";
  EXPECT_EQ(Show(crashBlock_, committedLive_), committed_);
  BTCLOSEFILEBLOCK(crashBlock_);
  BTOPENFILEBLOCK(crashBlock_);  // and so it stays
  EXPECT_EQ(Show(crashBlock_, committedLive_), committed_);
}

// Without the rollback the same files do not show the commit: the test above is not vacuous.
TEST_F(Journal, WithoutTheJournalTheKilledFilesShowSomethingElse) {
  KillAfterChanges();
  std::map<std::string, Bytes> files = killed_;
  files.erase("JRN.MJL");
  OpenKilled(files);
  ASSERT_EQ(Status(), Ok());
  std::vector<char> first(kRecordLength);
  BTGETREC(crashBlock_, 1, first.data());
  EXPECT_EQ(first, RecordOf(1, 1)) << "the rewrite after the commit";
  EXPECT_NE(committed_.records.at(1), first);
}

TEST_F(Journal, ABadJournalIsRefusedAndChangesNothing) {
  KillAfterChanges();
  const Bytes& journal = killed_.at("JRN.MJL");
  ASSERT_GT(journal.size(), 200u);
  struct Case {
    const char* name;
    void (*spoil)(Bytes& journal, std::map<std::string, Bytes>& files);
    KestroDosService service;  // a fault armed for the open, or KestroDosCreate for none
    int16_t code;
    bool retrySucceeds;  // the same files open once the fault is gone
  };
  const Case cases[] = {
      {"header byte", [](Bytes& j, auto&) { j[20] ^= 0x40; }, KestroDosCreate, ErrJournalDamaged,
       false},
      {"cut in its header", [](Bytes& j, auto&) { j.resize(50); }, KestroDosCreate,
       ErrJournalDamaged, false},
      {"batch byte", [](Bytes& j, auto&) { j[96 + 24 + 20] ^= 1; }, KestroDosCreate,
       ErrJournalDamaged, false},
      {"cut in its batches", [](Bytes& j, auto&) { j.resize(j.size() - 10); }, KestroDosCreate,
       ErrJournalDamaged, false},
      {"other files", [](Bytes&, auto& f) { f["JRN.MIN"][30] ^= 1; }, KestroDosCreate,
       ErrJournalForeign, false},
      {"unreadable", [](Bytes&, auto&) {}, KestroDosRead, ErrDosIo, true},
      {"write-back fails", [](Bytes&, auto&) {}, KestroDosWrite, ErrDosIo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Bytes> files = killed_;
    c.spoil(files["JRN.MJL"], files);
    if (c.service != KestroDosCreate) KestroFailDos(c.service, 0, 5);
    OpenKilled(files);
    KestroResetFaults();
    EXPECT_EQ(Status(), Failed(c.code));
    EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
    if (c.service != KestroDosWrite) {
      EXPECT_EQ(FilesNow(), files) << "nothing changed";
    } else {
      EXPECT_EQ(FilesNow().at("JRN.MJL"), files.at("JRN.MJL")) << "the journal stays live";
    }
    BTOPENFILEBLOCK(crashBlock_);
    EXPECT_EQ(BTOK(), c.retrySucceeds);
    if (c.retrySucceeds) {
      EXPECT_EQ(Show(crashBlock_, committedLive_), committed_);
    }
    BTDISPOSEFILEBLOCK(&crashBlock_);
  }
}

// Bytes past the batches the header counts (a batch whose header never reached the file, or
// what an earlier journal left) mean nothing: the rollback is the same.
TEST_F(Journal, BytesPastTheCountedBatchesAreLeftAlone) {
  KillAfterChanges();
  std::map<std::string, Bytes> files = killed_;
  files["JRN.MJL"].resize(files["JRN.MJL"].size() + 3000, 0xA5);
  OpenKilled(files);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Show(crashBlock_, committedLive_), committed_);
}

TEST_F(Journal, IsOffUnlessAskedForAndTheSettingTakesEffectAtTheNextOpen) {
  FileBlockHandle fb = DeclareIn(task_);
  EXPECT_FALSE(KestroGetJournal(fb));
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  KestroSetJournalHoldLimit(0);
  for (int i = 0; i < 50; ++i) Add(fb, 0);
  KestroFlushFileBlock(fb);
  KestroSetJournal(fb, true);
  EXPECT_EQ(Status(), Ok());
  EXPECT_TRUE(KestroGetJournal(fb));
  BTPUTREC(fb, 1, RecordOf(1, 5).data());
  EXPECT_FALSE(FileExists(dir_.file("JRN.MJL"))) << "not before the next open";
  BTCLOSEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  BTPUTREC(fb, 1, RecordOf(1, 6).data());
  EXPECT_TRUE(FileExists(dir_.file("JRN.MJL")));
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  KestroSetJournal(nullptr, true);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_FALSE(KestroGetJournal(nullptr));
}

}  // namespace
}  // namespace kestro_test
