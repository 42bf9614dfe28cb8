// The rollback journal: a file block killed after a commit and further changes opens as the
// commit left it; a journal that is damaged, cut short, made for other files or unreadable is
// refused with a class-4 code and changes nothing; a rollback that fails stays to be tried again;
// the journal is off unless asked for.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/crash_images.h"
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

  static std::string TagOf(FileBlockHandle fb) {
    char tag[KestroCommitTagMax];
    const int32_t length = KestroGetCommitTag(fb, tag, sizeof tag);
    return std::string(tag, static_cast<size_t>(length));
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
  void OpenKilled(const std::map<std::string, Bytes>& files, bool journal = false) {
    for (const auto& [name, bytes] : files) WriteFileBytes(crash_.file(name), bytes);
    if (crashTask_ == nullptr) BTNEWTASK(&crashTask_, PString(crash_.path()), 0);
    crashBlock_ = DeclareIn(crashTask_);
    KestroSetJournal(crashBlock_, journal);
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
      {"batch byte", [](Bytes& j, auto&) { j[160 + 24 + 20] ^= 1; }, KestroDosCreate,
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

// The one-lane sum that checked journals before batches were summed in four lanes, written here
// apart from the library so that journals of the earlier form can be made from today's.
uint32_t OneLaneSum(const uint8_t* bytes, size_t count) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x2545F4914F6CDD1Dull ^ count;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word = 0;
    for (int k = 0; k < 8; ++k) word |= uint64_t{bytes[i + k]} << (8 * k);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < count; ++k) tail |= uint64_t{bytes[i + k]} << (8 * k);
  h = (h ^ tail) * kMultiplier;
  h ^= h >> 32;
  h *= kMultiplier;
  return static_cast<uint32_t>(h >> 32);
}

// Today's journal (a 160-byte header, batches after it) rewritten in the form of an earlier
// version: 2 keeps the header, 1 has a 96-byte header with the batches right after it. Every
// sum is the one-lane sum; the version field says `version` unless `claimed` says otherwise.
Bytes InEarlierForm(const Bytes& journal, int version, int claimed) {
  constexpr size_t kHeader = 160, kHeaderV1 = 96, kEnd = 80, kBatchHead = 24;
  const auto end = static_cast<size_t>(Int32At(journal, kEnd));  // journals here are small
  Bytes out(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(end));
  for (size_t at = kHeader; at < end;) {  // each batch: head, then its body
    const auto body = static_cast<size_t>(Int32At(out, at + 12));
    PutInt32(out, at + 16, static_cast<int32_t>(OneLaneSum(&out[at + kBatchHead], body)));
    PutInt32(out, at + 20, static_cast<int32_t>(OneLaneSum(&out[at], 20)));
    at += kBatchHead + body;
  }
  size_t header = kHeader;
  if (version == 1) {
    out.erase(out.begin() + kHeaderV1, out.begin() + kHeader);
    PutInt32(out, kEnd, static_cast<int32_t>(end - (kHeader - kHeaderV1)));
    header = kHeaderV1;
  }
  PutInt32(out, 12, claimed);
  PutInt32(out, 8, static_cast<int32_t>(OneLaneSum(&out[12], header - 12)));
  return out;
}

// Journals left by earlier builds roll back as they did; one whose sums do not match its version
// is damaged.
TEST_F(Journal, AJournalOfAnEarlierVersionRollsBack) {
  KillAfterChanges();
  ASSERT_EQ(killed_.at("JRN.MJL")[88], 0) << "untagged: the first version has no tag";
  struct Case {
    int version, claimed;
    int16_t code;  // 0: rolled back
  };
  for (const Case& c : {Case{2, 2, 0}, Case{1, 1, 0}, Case{2, 3, ErrJournalDamaged}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " claiming " + std::to_string(c.claimed));
    std::map<std::string, Bytes> files = killed_;
    files["JRN.MJL"] = InEarlierForm(files["JRN.MJL"], c.version, c.claimed);
    OpenKilled(files);
    if (c.code != 0) {
      EXPECT_EQ(Status(), Failed(c.code));
      EXPECT_EQ(FilesNow(), files) << "nothing changed";
    } else {
      ASSERT_EQ(Status(), Ok());
      EXPECT_EQ(Show(crashBlock_, committedLive_), committed_);
    }
    BTDISPOSEFILEBLOCK(&crashBlock_);
  }
}

// Growth since the last commit: records, index rows and pages written past the committed
// lengths of the files. After a crash at any event of it (a kill, or a power loss under every
// model) a plain open shows the files as the commit left them, byte for byte and at their
// committed lengths, so nothing tells the crash apart from a clean close.
class CutBack : public Journal {
 protected:
  using Step = void (*)(CutBack& t, FileBlockHandle fb);
  struct Case {
    const char* name;
    int64_t recordCacheBytes;  // with write-behind; 0: neither
    Step before;               // before the commit
    const char* tag;
    Step after;  // after it, recorded
  };

  void TearDown() override {
    KestroSetRecordCacheSize(0);
    KestroSetSyncOnClose(true);
    Journal::TearDown();
  }

  // Runs the case: its commit's files in committedFiles_, the events after it in the recorder;
  // null when a step failed.
  std::unique_ptr<CrashRecorder> Record(const Case& c) {
    const int failedBefore = FailuresSoFar();
    KestroSetSyncOnClose(true);  // the power-loss models need the syncs
    KestroSetRecordCacheSize(c.recordCacheBytes);
    FileBlockHandle fb = DeclareIn(task_);
    KestroSetJournal(fb, true);
    KestroSetWriteBehind(fb, c.recordCacheBytes > 0);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    c.before(*this, fb);
    KestroFlushFileBlockTagged(fb, c.tag, static_cast<int32_t>(std::strlen(c.tag)));
    EXPECT_EQ(Status(), Ok());
    for (const char* name : {"JRN.MDA", "JRN.MIN"})
      committedFiles_[name] = ReadFileBytes(dir_.file(name));
    std::vector<std::string> paths;
    for (const char* name : kNames) paths.push_back(dir_.file(name));
    auto recorder = std::make_unique<CrashRecorder>(paths);
    c.after(*this, fb);
    EXPECT_EQ(Status(), Ok());
    recorder->Stop();
    EXPECT_GT(
        FileSize(dir_.file("JRN.MDA")) + FileSize(dir_.file("JRN.MIN")),
        static_cast<int64_t>(committedFiles_["JRN.MDA"].size() + committedFiles_["JRN.MIN"].size()))
        << "the files grew after the commit";
    BTDISPOSEFILEBLOCK(&fb);
    KestroSetSyncOnClose(false);  // the images are checked, not made durable
    if (FailuresSoFar() != failedBefore) return nullptr;
    return recorder;
  }

  // Whether the files in crash_ are the committed ones, byte for byte.
  std::string Differs() const {
    std::string what;
    for (const auto& [name, bytes] : committedFiles_) {
      const Bytes now = ReadFileBytes(crash_.file(name));
      if (now != bytes)
        what += name + " is " + std::to_string(now.size()) + " bytes, committed " +
                std::to_string(bytes.size()) + "; ";
    }
    return what;
  }

  static int FailuresSoFar() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
      failures += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failures;
  }

  static void AddRecords(CutBack& t, FileBlockHandle fb) {
    for (int i = 0; i < 150; ++i) t.Add(fb, 0);
  }
  static void AddRecordsWithoutKeys(CutBack&, FileBlockHandle fb) {
    for (int i = 0; i < 150; ++i) {
      int32_t n = 0;
      BTADDREC(fb, &n, RecordOf(n, 0).data());
    }
  }

  std::map<std::string, Bytes> committedFiles_;
};

TEST_F(CutBack, ACrashAfterTheFilesGrewShowsTheCommitAtItsLengths) {
  const Case cases[] = {
      {"records and keys added after an untagged commit", 0, AddRecords, "", AddRecords},
      {"records and keys added after a tagged commit", 0, AddRecords, "t1", AddRecords},
      {"records added without keys", 0, AddRecords, "", AddRecordsWithoutKeys},
      {"an index built in one pass", 0, AddRecordsWithoutKeys, "t2",
       [](CutBack&, FileBlockHandle fb) {
         KestroIndexBuild* build = KestroBeginIndexBuild(fb, 1, nullptr);
         for (int32_t n = 1; n <= 150; ++n) KestroAddBuildEntry(build, n, PString(KeyOf(n)));
         KestroFinishIndexBuild(build, nullptr, nullptr);
         EXPECT_EQ(Status(), Ok());
         KestroDisposeIndexBuild(&build);
       }},
      // A record cache of two blocks: held records go to the file when the cache needs their
      // room, committed ones rewritten and new ones past the committed length.
      {"records written behind, then written back for the cache's room", 8 << 10, AddRecords, "t3",
       [](CutBack& t, FileBlockHandle fb) {
         for (int32_t n = 1; n <= 150; n += 7) BTPUTREC(fb, n, RecordOf(n, 5).data());
         AddRecords(t, fb);
         BTDELETEKEY(fb, 1, 3, PString(KeyOf(3)));
         BTDELETEREC(fb, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_.clear();
    const std::unique_ptr<CrashRecorder> recorder = Record(c);
    ASSERT_NE(recorder, nullptr);
    int wrong = 0;
    for (size_t point = 0; point <= recorder->Events(); ++point) {
      for (CrashModel model : kCrashModels) {
        recorder->WriteImages(point, model, static_cast<uint32_t>(point), crash_.path());
        OpenKilled({});
        const std::string tag = TagOf(crashBlock_);
        const std::string outcome = BTOK() ? Differs() + (tag == c.tag ? "" : "tag " + tag)
                                           : "open " + std::to_string(BTERROR());
        if (!outcome.empty() && ++wrong <= 3)
          ADD_FAILURE() << ModelName(model) << " image after event " << point << " of "
                        << recorder->Events() << ": " << outcome;
        BTDISPOSEFILEBLOCK(&crashBlock_);
      }
    }
    EXPECT_EQ(wrong, 0);
    for (const char* name : kNames) std::remove(dir_.file(name).c_str());
    for (const char* name : kNames) std::remove(crash_.file(name).c_str());
  }
}

// A cut that fails (the truncation is a write to the fault hooks) leaves the journal live and
// the files as they were; the next open cuts them.
TEST_F(CutBack, ACutThatFailsIsTriedAgainAtTheNextOpen) {
  const std::unique_ptr<CrashRecorder> recorder =
      Record({"appends", 0, AddRecords, "", AddRecords});
  ASSERT_NE(recorder, nullptr);
  recorder->WriteImages(recorder->Events(), CrashModel::AllWrites, 0, crash_.path());
  const std::map<std::string, Bytes> killed = FilesNow();
  ASSERT_EQ(killed.count("JRN.MJL"), 1u);
  for (int16_t skip : {0, 1}) {  // the data file's cut, the index file's
    SCOPED_TRACE(skip);
    KestroFailDos(KestroDosWrite, skip, 5);
    OpenKilled({});
    KestroResetFaults();
    EXPECT_EQ(Status(), Failed(ErrDosIo));
    EXPECT_EQ(FilesNow().at("JRN.MJL"), killed.at("JRN.MJL")) << "the journal stays live";
    if (skip == 0) {
      EXPECT_EQ(FilesNow(), killed) << "nothing changed";
    }
    BTDISPOSEFILEBLOCK(&crashBlock_);
  }
  OpenKilled({});
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Differs(), "");
  EXPECT_FALSE(FileExists(crash_.file("JRN.MJL")));
}

// A writer with the journal that has changed its files since its last commit (here it only added
// records) holds the journal: an open beside it, even one for reading that lets others write,
// is refused and rolls nothing back, so the writer's work is untouched; once the writer has
// closed, the open shows what it committed.
TEST_F(Journal, AnOpenBesideAWriterAtWorkIsRefusedAndTouchesNothing) {
  BTSETOPENMODE(task_, 0x42);  // read and write, deny none
  FileBlockHandle writer = DeclareIn(task_);
  KestroSetJournal(writer, true);
  BTCREATEFILEBLOCK(writer);
  BTOPENFILEBLOCK(writer);
  for (int i = 0; i < 50; ++i) Add(writer, 0);
  KestroFlushFileBlock(writer);
  for (int i = 0; i < 20; ++i) Add(writer, 0);
  ASSERT_EQ(Status(), Ok());
  std::map<std::string, Bytes> before;
  for (const char* name : kNames) before[name] = ReadFileBytes(dir_.file(name));

  TaskHandle readers = nullptr;
  BTNEWTASK(&readers, PString(dir_.path()), 0);
  BTSETOPENMODE(readers, 0x40);  // read only, deny none
  FileBlockHandle reader = DeclareIn(readers);
  BTOPENFILEBLOCK(reader);
  EXPECT_EQ(Status(), Failed(ErrOpenFailed)) << "the code of a sharing conflict";
  std::map<std::string, Bytes> after;
  for (const char* name : kNames) after[name] = ReadFileBytes(dir_.file(name));
  EXPECT_EQ(after, before);

  BTCLOSEFILEBLOCK(writer);
  ASSERT_EQ(Status(), Ok());
  BTOPENFILEBLOCK(reader);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BTUSEDRECS(reader), 70);
  BTDISPOSETASK(&readers);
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

// Commit tags: a file block committed with the tag "first" (after 50 records), then `after`
// runs and the files are taken as a kill leaves them. Opened, they tell the tag of the commit
// they show, and keep telling it through a second kill before the next commit.
class CommitTags : public Journal {
 public:
  using Step = void (*)(CommitTags& t, FileBlockHandle fb);

  std::map<std::string, Bytes> KillAfter(Step after) {
    KestroSetJournalHoldLimit(0);
    FileBlockHandle fb = DeclareIn(task_);
    KestroSetJournal(fb, true);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    for (int i = 0; i < 50; ++i) Add(fb, 0);
    Tag(fb, "first");
    EXPECT_EQ(TagOf(fb), "first");
    after(*this, fb);
    std::map<std::string, Bytes> files;
    for (const char* name : kNames)
      if (FileExists(dir_.file(name))) files[name] = ReadFileBytes(dir_.file(name));
    BTDISPOSEFILEBLOCK(&fb);  // its close commits, after the files were taken
    return files;
  }
  static void Tag(FileBlockHandle fb, const std::string& tag) {
    KestroFlushFileBlockTagged(fb, tag.data(), static_cast<int32_t>(tag.size()));
    EXPECT_EQ(Status(), Ok());
  }
  int32_t flushWrites_ = 0;     // the writes of a step's tagged flush
  int32_t skip_ = 0;            // the write of the flush a step fails
  std::string toldBeforeKill_;  // the tag the file block told before the files were taken

  // Deletes, rewrites and adds, every overwrite journaled at once.
  void Change(FileBlockHandle fb) {
    BTDELETEKEY(fb, 1, 3, PString(KeyOf(3)));
    BTDELETEREC(fb, 3);
    BTPUTREC(fb, 5, RecordOf(5, 7).data());
    for (int i = 0; i < 20; ++i) Add(fb, 3);
    ASSERT_EQ(Status(), Ok());
  }
};

TEST_F(CommitTags, AReopenTellsTheTagOfTheCommitItShows) {
  struct Case {
    const char* name;
    Step after;
    const char* tag;
  };
  const Case cases[] = {
      {"killed right after the tagged commit", [](CommitTags&, FileBlockHandle) {}, "first"},
      {"killed after later changes", [](CommitTags& t, FileBlockHandle fb) { t.Change(fb); },
       "first"},
      {"a later tagged commit, then changes",
       [](CommitTags& t, FileBlockHandle fb) {
         t.Change(fb);
         Tag(fb, std::string(KestroCommitTagMax, 'x'));
         t.Change(fb);
       },
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"a later untagged commit, then changes",
       [](CommitTags& t, FileBlockHandle fb) {
         t.Change(fb);
         KestroFlushFileBlock(fb);
         t.Change(fb);
       },
       ""},
      {"a later untagged commit without changes",
       [](CommitTags&, FileBlockHandle fb) { KestroFlushFileBlock(fb); }, ""},
      {"a clean close", [](CommitTags&, FileBlockHandle fb) { BTCLOSEFILEBLOCK(fb); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Bytes> killed = KillAfter(c.after);
    OpenKilled(killed, true);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(TagOf(crashBlock_), c.tag);
    // Killed again after the rollback, before any commit (with changes): the same tag.
    Change(crashBlock_);
    const std::map<std::string, Bytes> again = FilesNow();
    BTDISPOSEFILEBLOCK(&crashBlock_);
    for (const char* name : kNames) std::remove(crash_.file(name).c_str());
    OpenKilled(again, true);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(TagOf(crashBlock_), c.tag) << "after a second kill";
    BTCLOSEFILEBLOCK(crashBlock_);  // a clean close: an untagged commit
    EXPECT_FALSE(FileExists(crash_.file("JRN.MJL")));
    BTOPENFILEBLOCK(crashBlock_);
    EXPECT_EQ(TagOf(crashBlock_), "");
    BTDISPOSEFILEBLOCK(&crashBlock_);
    for (const char* name : kNames) std::remove(dir_.file(name).c_str());
    for (const char* name : kNames) std::remove(crash_.file(name).c_str());
  }
}

// A tagged flush that writes forward and meets a failed write: if it got past its commit point, the
// next write finishes it. Whatever the write that failed, the open file block tells the tag of
// the commit its files show, the one a kill now would open with.
TEST_F(CommitTags, AFlushThatFailedTellsTheTagItsFilesShow) {
  KestroSetJournalForwardRuns(1);
  // The changes are held (not journaled at once), so that the flush writes them forward.
  KillAfter([](CommitTags& t, FileBlockHandle fb) {  // the writes of the flush, without faults
    KestroSetJournalHoldLimit(16 << 20);
    t.Change(fb);
    KestroIoCounters before{}, after{};
    KestroGetIoCounters(&before);
    Tag(fb, "second");
    KestroGetIoCounters(&after);
    t.flushWrites_ = static_cast<int32_t>(after.writes - before.writes);
  });
  ASSERT_GT(flushWrites_, 3);
  std::set<std::string> told;
  for (skip_ = 0; skip_ < flushWrites_; ++skip_) {
    SCOPED_TRACE("write " + std::to_string(skip_) + " of the flush failing");
    for (const char* name : kNames) std::remove(dir_.file(name).c_str());
    const std::map<std::string, Bytes> killed = KillAfter([](CommitTags& t, FileBlockHandle fb) {
      KestroSetJournalHoldLimit(16 << 20);
      t.Change(fb);
      KestroFailDos(KestroDosWrite, t.skip_, 5);
      KestroFlushFileBlockTagged(fb, "second", 6);
      EXPECT_FALSE(BTOK());
      KestroResetFaults();
      BTPUTREC(fb, 7, RecordOf(7, 9).data());  // a write: it finishes the commit if it must
      EXPECT_EQ(Status(), Ok());
      t.toldBeforeKill_ = TagOf(fb);
    });
    told.insert(toldBeforeKill_);
    OpenKilled(killed, true);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(TagOf(crashBlock_), toldBeforeKill_);
    BTDISPOSEFILEBLOCK(&crashBlock_);
    for (const char* name : kNames) std::remove(crash_.file(name).c_str());
  }
  EXPECT_EQ(told, (std::set<std::string>{"first", "second"})) << "failures on both sides";
}

// Without the tag in the journal's header the test above could not pass: the rollback of the
// killed files is what tells it, and a plain open with the journal off still tells it, once.
TEST_F(CommitTags, AnOpenWithTheJournalOffTellsTheTagAndThenDropsIt) {
  const std::map<std::string, Bytes> killed =
      KillAfter([](CommitTags& t, FileBlockHandle fb) { t.Change(fb); });
  OpenKilled(killed);  // the journal off, as the C interface has it
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(TagOf(crashBlock_), "first");
  EXPECT_FALSE(FileExists(crash_.file("JRN.MJL"))) << "unguarded changes would outlive the tag";
  BTPUTREC(crashBlock_, 1, RecordOf(1, 9).data());
  KestroFlushFileBlock(crashBlock_);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(TagOf(crashBlock_), "") << "a commit without a tag";
}

// The tag a rollback kept must survive every crash of the session that follows, up to its next
// commit (the journal file is reused, not emptied, for that session's first overwrite), and
// after that commit the new tag holds: images under every crash model at every event.
TEST_F(CommitTags, AKeptTagSurvivesEveryCrashOfTheNextSession) {
  KestroSetSyncOnClose(true);  // the power-loss models need the syncs
  const std::map<std::string, Bytes> killed =
      KillAfter([](CommitTags& t, FileBlockHandle fb) { t.Change(fb); });
  OpenKilled(killed, true);
  ASSERT_EQ(Status(), Ok());
  std::vector<std::string> paths;
  for (const char* name : kNames) paths.push_back(crash_.file(name));
  CrashRecorder recorder(paths);
  Change(crashBlock_);
  const size_t start = recorder.Events();
  Tag(crashBlock_, "second");
  const size_t end = recorder.Events();
  Change(crashBlock_);
  recorder.Stop();
  KestroSetSyncOnClose(false);
  ScratchDir images;
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString(images.path()), 0);
  int wrong = 0;
  for (size_t point = 0; point <= recorder.Events(); ++point) {
    for (CrashModel model : kCrashModels) {
      recorder.WriteImages(point, model, static_cast<uint32_t>(point), images.path());
      FileBlockHandle fb = DeclareIn(task);
      KestroSetJournal(fb, true);
      BTOPENFILEBLOCK(fb);
      const std::string tag = TagOf(fb);
      const bool right =
          BTOK() && ((point <= end && tag == "first") || (point > start && tag == "second"));
      if (!right && ++wrong <= 5)
        ADD_FAILURE() << ModelName(model) << " image after event " << point << ": open "
                      << BTERROR() << ", tag \"" << tag << "\"";
      BTDISPOSEFILEBLOCK(&fb);
    }
  }
  BTDISPOSETASK(&task);
  EXPECT_EQ(wrong, 0);
}

TEST_F(CommitTags, ABadTagIsRefusedAndChangesNothing) {
  const std::string tag65(KestroCommitTagMax + 1, 't');
  struct Case {
    const char* name;
    const char* tag;
    int32_t length;
    bool journal, open;
    uint16_t mode;
    int16_t code;
  };
  const Case cases[] = {
      {"longer than the maximum", tag65.data(), KestroCommitTagMax + 1, true, true, 18,
       ErrCommitTagLength},
      {"a negative length", "t", -1, true, true, 18, ErrCommitTagLength},
      {"a length without bytes", nullptr, 4, true, true, 18, ErrCommitTagLength},
      {"the journal off", "t", 1, false, true, 18, ErrCommitTagNoJournal},
      {"open for reading", "t", 1, true, true, 0x20, ErrCommitTagNoJournal},
      {"not open", "t", 1, true, false, 18, ErrCommitTagNoJournal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBlockHandle fb = DeclareIn(task_);
    KestroSetJournal(fb, true);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    for (int i = 0; i < 10; ++i) Add(fb, 0);
    Tag(fb, "kept");
    BTCLOSEFILEBLOCK(fb);
    KestroSetJournal(fb, c.journal);
    BTSETOPENMODE(task_, c.mode);
    if (c.open) BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    if (c.open && c.mode == 18) BTPUTREC(fb, 1, RecordOf(1, 4).data());  // held or written
    std::map<std::string, Bytes> before;
    for (const char* name : kNames)
      if (FileExists(dir_.file(name))) before[name] = ReadFileBytes(dir_.file(name));
    const std::string tagBefore = TagOf(fb);
    KestroFlushFileBlockTagged(fb, c.tag, c.length);
    EXPECT_EQ(Status(), Failed(c.code));
    EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
    std::map<std::string, Bytes> after;
    for (const char* name : kNames)
      if (FileExists(dir_.file(name))) after[name] = ReadFileBytes(dir_.file(name));
    EXPECT_EQ(after, before) << "nothing written";
    EXPECT_EQ(TagOf(fb), tagBefore);
    BTSETOPENMODE(task_, 18);
    BTDISPOSEFILEBLOCK(&fb);
  }
  KestroFlushFileBlockTagged(nullptr, "t", 1);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_EQ(KestroGetCommitTag(nullptr, nullptr, 0), 0);
}

TEST_F(CommitTags, TheTagIsCutToTheRoomGivenAndItsLengthToldWhole) {
  FileBlockHandle fb = DeclareIn(task_);
  KestroSetJournal(fb, true);
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  Tag(fb, "line 123456");
  char room[4] = {'.', '.', '.', '.'};
  EXPECT_EQ(KestroGetCommitTag(fb, room, 3), 11);
  EXPECT_EQ(std::string(room, 4), "lin.");
  EXPECT_EQ(KestroGetCommitTag(fb, nullptr, 0), 11);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(KestroGetCommitTag(fb, room, 3), 0) << "a clean close is an untagged commit";
}

}  // namespace
}  // namespace kestro_test
