// Crash images of files written without the journal (a plain C program: adds, deletes, rewrites
// and checkpoints, a pool of 10 buffers and one of 4096), built by the crash recorder under its
// four models. For every image: when `kestro verify` calls it clean, a plain open must answer
// as one of the checkpoints did, but for the versions of rewritten records (verify never calls a
// damaged image clean); and after
// `kestro rebuild` every live record that holds what no record of the workload held (all zeros,
// or a free-chain link in its first bytes) was saved aside, and the rebuild said so.
// KESTRO_CRASH_POINTS=<n> samples n crash points per pool (each under the four models):
//   KESTRO_CRASH_POINTS=200 build/tests/test_tool --gtest_filter='*UnjournaledCrash*'
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/crash_images.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::CrashModel;
using kestro_test::CrashRecorder;
using kestro_test::Ok;
using kestro_test::PString;
using kestro_test::ScratchDir;
using kestro_test::Status;

constexpr int16_t kRecordLength = 32;
constexpr int kOperations = 900;
constexpr int kCheckpointEvery = 150;
constexpr size_t kCrashPoints = 12;
const char* const kSchema = R"({"recordLength": 32,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "group", "offset": 4, "length": 4, "type": "text"},
             {"name": "text", "offset": 8, "length": 24, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
           {"name": "group", "parts": ["group"], "duplicates": true}]})";

std::string GroupOf(uint32_t id) { return "G" + std::to_string(100 + id % 37); }
std::string TextOf(uint32_t id, int version) {
  return "rec " + std::to_string(id) + " v" + std::to_string(version);
}
std::vector<uint8_t> RecordOf(uint32_t id, int version) {
  std::vector<uint8_t> record(kRecordLength, 0);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(id >> (8 * i));
  const std::string group = GroupOf(id), text = TextOf(id, version);
  std::copy(group.begin(), group.end(), record.begin() + 4);
  std::copy(text.begin(), text.end(), record.begin() + 8);
  return record;
}
std::string IdKey(uint32_t id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
          static_cast<char>(id)};
}
// Whether a record's bytes are one the workload wrote: its id's group and text, some version.
bool WrittenByTheWorkload(const std::vector<uint8_t>& record) {
  const uint32_t id = record[0] | record[1] << 8 | record[2] << 16 | uint32_t{record[3]} << 24;
  const std::string group(record.begin() + 4, record.begin() + 8);
  const std::string text(record.begin() + 8, record.end());
  const std::string prefix = "rec " + std::to_string(id) + " v";
  return id > 0 && group == GroupOf(id) && text.compare(0, prefix.size(), prefix) == 0;
}

struct Answers {
  int32_t used = 0, last = 0;
  std::map<int32_t, std::vector<uint8_t>> records;
  std::vector<kestro_test::Entry> entries[2];
  bool operator==(const Answers&) const = default;
};

Answers AnswersOf(FileBlockHandle fb) {
  Answers a{BTUSEDRECS(fb), BTLASTREC(fb), {}, {}};
  for (int k = 0; k < 2; ++k)
    a.entries[k] = kestro_test::ScanEntries(fb, static_cast<int16_t>(k + 1));
  for (const auto& [key, n] : a.entries[0]) {
    std::vector<uint8_t> record(kRecordLength);
    BTGETREC(fb, n, record.data());
    // A rewrite changes the version alone, and a crash may keep it or not: both are sound.
    const std::string text(record.begin() + 8, record.end());
    record.resize(8 + text.find(" v"));
    a.records[n] = record;
  }
  return a;
}

class UnjournaledCrash : public kestro_test::TaskTest,
                         public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetSyncOnClose(true);
    KestroSetPagePoolSize(GetParam());
    ASSERT_EQ(Status(), Ok());
  }
  void TearDown() override {
    if (imageTask_ != nullptr) BTDISPOSETASK(&imageTask_);
    TaskTest::TearDown();
  }

  FileBlockHandle DeclareIn(TaskHandle task) {
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task, PString("blk"), kRecordLength, 2,
                   kestro_test::KeyDescription({{4, 0}, {4, 1}}));
    return fb;
  }

  void RunWorkload(std::unique_ptr<CrashRecorder>& recorder) {
    const Result created =
        Kestro(dir_, {"create", dir_.file("blk"), "--force", "--schema", dir_.file("blk.json")});
    ASSERT_EQ(created.code, 0) << created.err;
    FileBlockHandle fb = DeclareIn(task_);  // the journal stays off, as in a plain C program
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    recorder = std::make_unique<CrashRecorder>(
        std::vector<std::string>{dir_.file("blk.MDA"), dir_.file("blk.MIN")});
    commits_.push_back(AnswersOf(fb));
    std::mt19937 rng(GetParam());
    std::map<int32_t, std::pair<uint32_t, int>> live;  // record -> id, version
    uint32_t nextId = 1;
    for (int op = 1; op <= kOperations; ++op) {
      const uint32_t draw = rng() % 10;
      if (draw < 5 || live.size() < 10) {
        const uint32_t id = nextId++;
        int32_t n = 0;
        BTADDREC(fb, &n, RecordOf(id, 0).data());
        BTADDKEY(fb, 1, n, PString(IdKey(id)));
        BTADDKEY(fb, 2, n, PString(GroupOf(id)));
        live[n] = {id, 0};
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        const auto [id, version] = it->second;
        if (draw < 8) {
          BTDELETEKEY(fb, 1, it->first, PString(IdKey(id)));
          BTDELETEKEY(fb, 2, it->first, PString(GroupOf(id)));
          BTDELETEREC(fb, it->first);
          live.erase(it);
        } else {
          BTPUTREC(fb, it->first, RecordOf(id, version + 1).data());
          it->second.second = version + 1;
        }
      }
      ASSERT_EQ(Status(), Ok()) << "operation " << op;
      if (op % kCheckpointEvery == 0) {
        KestroFlushFileBlock(fb);
        ASSERT_EQ(Status(), Ok());
        commits_.push_back(AnswersOf(fb));
      }
    }
    recorder->Stop();
  }

  std::vector<Answers> commits_;
  TaskHandle imageTask_ = nullptr;
};

TEST_P(UnjournaledCrash, VerifyNeverCallsADamagedImageCleanAndRebuildSetsSuspectsAside) {
  WriteText(dir_.file("blk.json"), kSchema);
  std::unique_ptr<CrashRecorder> recorder;
  RunWorkload(recorder);
  ASSERT_FALSE(HasFailure());
  KestroSetSyncOnClose(false);
  std::mt19937 rng(GetParam() + 1);
  int images = 0, calledClean = 0, setAside = 0, failures = 0;
  size_t points = kCrashPoints;
  if (const char* env = std::getenv("KESTRO_CRASH_POINTS")) points = std::strtoul(env, nullptr, 10);
  for (size_t i = 0; i < points; ++i) {
    const size_t point = 1 + rng() % recorder->Events();
    for (CrashModel model : kestro_test::kCrashModels) {
      ScratchDir image;
      recorder->WriteImages(point, model, static_cast<uint32_t>(point), image.path());
      WriteText(image.file("blk.json"), kSchema);
      ++images;
      const std::string where = std::string(kestro_test::ModelName(model)) + " image after event " +
                                std::to_string(point);
      const Result verified = Kestro(image, {"verify", image.file("blk")});
      if (verified.code == 0) {
        ++calledClean;
        if (imageTask_ != nullptr) BTDISPOSETASK(&imageTask_);
        BTNEWTASK(&imageTask_, PString(image.path()), 0);
        FileBlockHandle fb = DeclareIn(imageTask_);
        BTOPENFILEBLOCK(fb);
        const Answers shown = AnswersOf(fb);
        bool known = false;
        for (const Answers& c : commits_) known = known || c == shown;
        if (!known && ++failures <= 5) ADD_FAILURE() << where << ": verify called it clean";
        BTDISPOSETASK(&imageTask_);
      }
      const Result rebuilt = Kestro(image, {"rebuild", image.file("blk")});
      if (Contains(rebuilt.out, "suspect records:")) ++setAside;
      if (imageTask_ != nullptr) BTDISPOSETASK(&imageTask_);
      BTNEWTASK(&imageTask_, PString(image.path()), 0);
      FileBlockHandle fb = DeclareIn(imageTask_);
      BTOPENFILEBLOCK(fb);
      if (!BTOK()) continue;   // a rebuild that could not run leaves nothing live to judge
      std::set<int32_t> free;  // the records the rebuilt free chain holds are not live
      KestroSectionInfo records{};
      KestroGetSectionInfo(fb, 0, &records);
      for (int32_t at = records.firstFree; at > 0 && free.insert(at).second;) {
        if (!KestroReadSlotLink(fb, 0, at, &at)) break;
      }
      std::set<int32_t> saved;  // the records the rebuild set aside and said so
      const std::vector<uint8_t> suspects =
          kestro_test::FileExists(image.file("blk.MDA.suspect"))
              ? kestro_test::ReadFileBytes(image.file("blk.MDA.suspect"))
              : std::vector<uint8_t>{};
      for (size_t at = 0; at + 4 + kRecordLength <= suspects.size(); at += 4 + kRecordLength)
        saved.insert(suspects[at] | suspects[at + 1] << 8 | suspects[at + 2] << 16 |
                     suspects[at + 3] << 24);
      for (int32_t n = 1; n <= records.slotCount; ++n) {
        if (free.count(n) != 0 || saved.count(n) != 0) continue;
        std::vector<uint8_t> record(kRecordLength);
        BTGETREC(fb, n, record.data());
        if (!WrittenByTheWorkload(record) && ++failures <= 5) {
          std::string shown;
          for (uint8_t b : record) shown += (b >= 32 && b < 127) ? static_cast<char>(b) : '.';
          const int32_t first = static_cast<int32_t>(record[0] | record[1] << 8 | record[2] << 16 |
                                                     uint32_t{record[3]} << 24);
          ADD_FAILURE() << where << ": rebuild made record " << n << " live (" << first << ": "
                        << shown << "), which holds no record of the workload:\n"
                        << rebuilt.out << rebuilt.err;
          break;
        }
      }
      BTDISPOSETASK(&imageTask_);
    }
  }
  std::printf(
      "unjournaled crash images (pool %d): %d images, %d called clean by verify, %d rebuilds set "
      "records aside, %d wrong\n",
      GetParam(), images, calledClean, setAside, failures);
  EXPECT_EQ(failures, 0);
  EXPECT_LT(calledClean, images) << "some image must be damaged, or the test shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Pools, UnjournaledCrash, ::testing::Values(10, 4096),
                         [](const auto& info) { return "Pool" + std::to_string(info.param); });

}  // namespace

#endif  // KESTRO_CLI
