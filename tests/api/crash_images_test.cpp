// Crash images of a mixed workload: adds, deletes, rewrites and checkpoints on a file block with
// the journal, pools of 10 and 100,000 buffers (the larger with the record cache, once with
// records written behind), overwrites journaled in the middle of operations.
// The crash recorder keeps every write and sync; for a sample of crash points it builds the
// files a crash leaves under each of its four models (all writes, synced only, a random subset,
// the last write torn), and a plain open of each image must answer exactly as the last commit
// did: the same counts, every record byte for byte, the same entries, both indexes sound, and
// the files cut back to the lengths that commit left (nothing written after it stays). A
// crash inside a checkpoint may show the checkpoint before it or the one it was making. Most
// checkpoints carry a commit tag: the image must tell the tag of the commit it shows. Each pool
// runs once more with every checkpoint writing its held overwrites forward (their new bytes
// journaled, written after the commit point), so that crashes fall on both kinds of commit.
//
// The normal run builds a bounded number of images; KESTRO_CRASH_POINTS=<n> samples n crash
// points per pool instead (each built under the four models), for example:
//   KESTRO_CRASH_POINTS=2000 build/tests/test_api --gtest_filter='CrashImages*'
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/crash_images.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int16_t kRecordLength = 40;
constexpr int kOperations = 2400;
constexpr int kCheckpointEvery = 300;
constexpr size_t kDefaultCrashPoints = 60;

std::vector<char> RecordOf(int32_t n, int version) {
  std::vector<char> r(kRecordLength);
  std::snprintf(r.data(), r.size(), "crash image %06d v%d", n, version);
  return r;
}
std::string UniqueKey(int32_t n, int version) {
  char text[12];
  std::snprintf(text, sizeof text, "U%05d%02d", n * 7919 % 99991, version % 100);
  return text;
}
std::string GroupKey(int32_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "G%03d", n % 53);
  return text;
}

// What a file block answers: counts, live records, the entries of both keys.
struct Answers {
  int32_t used = 0, free = 0, last = 0;
  std::map<int32_t, std::vector<char>> records;
  std::vector<Entry> entries[2];
  bool operator==(const Answers&) const = default;
};

Answers AnswersOf(FileBlockHandle fb, const std::set<int32_t>& live, std::string* unsound) {
  Answers a{BTUSEDRECS(fb), BTFREERECS(fb), BTLASTREC(fb), {}, {}};
  for (int32_t n : live) {
    std::vector<char> r(kRecordLength);
    BTGETREC(fb, n, r.data());
    a.records[n] = r;
  }
  for (int16_t k = 1; k <= 2; ++k) {
    a.entries[k - 1] = ScanEntries(fb, k);
    char message[200] = "";
    if (!KestroVerifyIndex(fb, k, message, sizeof message) && unsound != nullptr)
      *unsound = "key " + std::to_string(k) + ": " + message;
  }
  return a;
}

struct Commit {
  size_t start, end;  // the recorder's event counts when the checkpoint began and returned
  std::set<int32_t> live;
  Answers answers;
  std::string tag;                  // empty: an untagged checkpoint
  int64_t dataLength, indexLength;  // of the files it left
};

std::string TagOf(FileBlockHandle fb) {
  char tag[KestroCommitTagMax];
  const int32_t length = KestroGetCommitTag(fb, tag, sizeof tag);
  return std::string(tag, static_cast<size_t>(length));
}

struct Setting {
  int32_t poolBuffers;
  int64_t recordCacheBytes;  // 0: none
  bool writeBehind;
  bool forward = false;  // every checkpoint writes its held overwrites forward
};
void PrintTo(const Setting& s, std::ostream* os) {
  *os << "pool " << s.poolBuffers << ", record cache " << s.recordCacheBytes
      << (s.writeBehind ? ", write-behind" : "") << (s.forward ? ", forward" : "");
}

class CrashImages : public TaskTest, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetSyncOnClose(true);  // the power-loss models need the syncs
    KestroSetJournalHoldLimit(32 << 10);
    KestroSetJournalForwardRuns(GetParam().forward ? 1 : -1);
    KestroSetPagePoolSize(GetParam().poolBuffers);
    ASSERT_EQ(Status(), Ok());
    KestroSetRecordCacheSize(GetParam().recordCacheBytes);  // reads served from memory too
    ASSERT_EQ(Status(), Ok());
  }
  void TearDown() override {
    KestroSetSyncOnClose(true);
    KestroSetJournalHoldLimit(16 << 20);
    KestroSetRecordCacheSize(0);
    if (imageTask_ != nullptr) BTDISPOSETASK(&imageTask_);
    TaskTest::TearDown();
  }

  FileBlockHandle DeclareIn(TaskHandle task) {
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task, PString("CRI"), kRecordLength, 2, KeyDescription({{8, 0}, {4, 1}}));
    return fb;
  }

  // The workload, recorded; commits_ gets every checkpoint with what it answered.
  void RunWorkload(CrashRecorder*& recorder) {
    FileBlockHandle fb = DeclareIn(task_);
    KestroSetJournal(fb, true);
    KestroSetWriteBehind(fb, GetParam().writeBehind);
    BTCREATEFILEBLOCK(fb);
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    recorder =
        new CrashRecorder({dir_.file("CRI.MDA"), dir_.file("CRI.MIN"), dir_.file("CRI.MJL")});
    commits_.push_back({0,
                        0,
                        {},
                        AnswersOf(fb, {}, nullptr),
                        "",
                        FileSize(dir_.file("CRI.MDA")),
                        FileSize(dir_.file("CRI.MIN"))});
    std::mt19937 rng(GetParam().poolBuffers);
    std::map<int32_t, int> version;  // live record -> version
    for (int op = 1; op <= kOperations; ++op) {
      const uint32_t draw = rng() % 10;
      if (draw < 5 || version.size() < 20) {
        int32_t n = 0;
        BTADDREC(fb, &n, RecordOf(0, 0).data());
        BTPUTREC(fb, n, RecordOf(n, 0).data());
        BTADDKEY(fb, 1, n, PString(UniqueKey(n, 0)));
        BTADDKEY(fb, 2, n, PString(GroupKey(n)));
        version[n] = 0;
      } else {
        auto it = version.begin();
        std::advance(it, rng() % version.size());
        const int32_t n = it->first;
        BTDELETEKEY(fb, 1, n, PString(UniqueKey(n, it->second)));
        if (draw < 7) {
          BTDELETEKEY(fb, 2, n, PString(GroupKey(n)));
          BTDELETEREC(fb, n);
          version.erase(it);
        } else {
          const int v = ++it->second;
          BTPUTREC(fb, n, RecordOf(n, v).data());
          BTADDKEY(fb, 1, n, PString(UniqueKey(n, v)));
        }
      }
      ASSERT_EQ(Status(), Ok()) << "operation " << op;
      if (op % kCheckpointEvery == 0) {
        const size_t start = recorder->Events();
        const int checkpoint = op / kCheckpointEvery;
        const std::string tag =
            checkpoint % 3 == 0 ? "" : "checkpoint " + std::to_string(checkpoint);
        KestroFlushFileBlockTagged(fb, tag.data(), static_cast<int32_t>(tag.size()));
        ASSERT_EQ(Status(), Ok());
        std::set<int32_t> live;
        for (const auto& [n, v] : version) live.insert(n);
        commits_.push_back({start, recorder->Events(), live, AnswersOf(fb, live, nullptr), tag,
                            FileSize(dir_.file("CRI.MDA")), FileSize(dir_.file("CRI.MIN"))});
      }
    }
    recorder->Stop();  // the file block is abandoned, as a crash leaves it
  }

  // The crash points: the edges of every checkpoint, then a random sample.
  std::vector<size_t> CrashPoints(const CrashRecorder& recorder) const {
    std::set<size_t> points;
    for (const Commit& c : commits_) {
      for (size_t p : {c.start, c.start + 1, c.end - 1, c.end})
        if (p <= recorder.Events()) points.insert(p);
    }
    size_t wanted = kDefaultCrashPoints;
    if (const char* env = std::getenv("KESTRO_CRASH_POINTS"))
      wanted = std::strtoul(env, nullptr, 10);
    std::mt19937 rng(GetParam().poolBuffers * 31 + 7);
    while (points.size() < wanted && points.size() < recorder.Events())
      points.insert(rng() % (recorder.Events() + 1));
    return {points.begin(), points.end()};
  }

  // The commits a crash after `events` events may show: the last one that returned, and the one
  // under way if the crash fell inside it.
  std::vector<const Commit*> Allowed(size_t events) const {
    std::vector<const Commit*> allowed;
    for (size_t i = 0; i < commits_.size(); ++i) {
      if (commits_[i].end <= events) {
        allowed = {&commits_[i]};
      } else if (commits_[i].start < events) {
        allowed.push_back(&commits_[i]);
      }
    }
    return allowed;
  }

  std::vector<Commit> commits_;
  ScratchDir images_;
  TaskHandle imageTask_ = nullptr;
};

TEST_P(CrashImages, APlainOpenOfEveryImageShowsTheLastCommit) {
  CrashRecorder* recorder = nullptr;
  RunWorkload(recorder);
  ASSERT_NE(recorder, nullptr);
  const std::unique_ptr<CrashRecorder> owned(recorder);
  ASSERT_FALSE(HasFailure());
  KestroSetSyncOnClose(false);  // the images are checked, not made durable
  BTNEWTASK(&imageTask_, PString(images_.path()), 0);
  int images = 0, rolledBack = 0, failures = 0;
  for (size_t point : CrashPoints(*recorder)) {
    const std::vector<const Commit*> allowed = Allowed(point);
    for (CrashModel model : kCrashModels) {
      recorder->WriteImages(point, model, static_cast<uint32_t>(point), images_.path());
      ++images;
      if (FileExists(images_.file("CRI.MJL"))) ++rolledBack;
      FileBlockHandle fb = DeclareIn(imageTask_);
      BTOPENFILEBLOCK(fb);
      const std::string where = std::string(ModelName(model)) + " image after event " +
                                std::to_string(point) + " of " + std::to_string(recorder->Events());
      bool matched = false;
      std::string unsound;
      if (BTOK()) {
        for (const Commit* c : allowed) {
          unsound.clear();
          if (AnswersOf(fb, c->live, &unsound) == c->answers && unsound.empty() &&
              TagOf(fb) == c->tag && FileSize(images_.file("CRI.MDA")) == c->dataLength &&
              FileSize(images_.file("CRI.MIN")) == c->indexLength)
            matched = true;
        }
      }
      if (!matched && ++failures <= 5) {
        ADD_FAILURE() << where << ": open " << BTERROR() << ", " << unsound << " tag \""
                      << TagOf(fb) << "\", lengths " << FileSize(images_.file("CRI.MDA")) << " and "
                      << FileSize(images_.file("CRI.MIN")) << " do not show the last commit";
      }
      BTDISPOSEFILEBLOCK(&fb);
    }
  }
  std::printf("crash images (pool %d%s%s): %d images, %d with a journal to roll back, %d wrong\n",
              GetParam().poolBuffers, GetParam().writeBehind ? ", write-behind" : "",
              GetParam().forward ? ", forward" : "", images, rolledBack, failures);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(rolledBack, 0);
}

// Write-behind with a cache of 16 KiB: the workload's 40-byte records fill some ten blocks, so
// blocks are written back both at the checkpoints and when the cache needs their room.
INSTANTIATE_TEST_SUITE_P(Pools, CrashImages,
                         ::testing::Values(Setting{10, 0, false}, Setting{100000, 1 << 20, false},
                                           Setting{100000, 16 << 10, true},
                                           Setting{10, 0, false, true},
                                           Setting{100000, 1 << 20, false, true},
                                           Setting{100000, 16 << 10, true, true}),
                         [](const auto& info) {
                           return "Pool" + std::to_string(info.param.poolBuffers) +
                                  (info.param.writeBehind ? "WriteBehind" : "") +
                                  (info.param.forward ? "Forward" : "");
                         });

}  // namespace
}  // namespace kestro_test
