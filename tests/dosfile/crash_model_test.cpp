// The crash recorder's four models on a known sequence: a data file with two synced records and
// two later writes that no sync covers, one of them spanning two sectors.
#include <string>
#include <vector>

#include "support/crash_images.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int16_t kRecordLength = 600;  // record 1 lies at 256..855: sectors 0 and 1

std::vector<char> Filled(char c) { return std::vector<char>(kRecordLength, c); }

class CrashModelTest : public TaskTest {
 protected:
  // Record n of a data file image, or empty when the image is shorter.
  static std::vector<char> RecordIn(const std::vector<uint8_t>& file, int n) {
    const size_t at = 256 + static_cast<size_t>(n - 1) * kRecordLength;
    if (file.size() < at + kRecordLength) return {};
    return {file.begin() + at, file.begin() + at + kRecordLength};
  }
};

TEST_F(CrashModelTest, EachModelKeepsWhatItPromises) {
  KestroSetSyncOnClose(true);
  FileBlockHandle fb = Declare("CRM", kRecordLength, {});
  BTCREATEFILEBLOCK(fb);
  const std::string data = dir_.file("CRM.MDA");
  CrashRecorder recorder({data});
  BTOPENFILEBLOCK(fb);
  int32_t n = 0;
  BTADDREC(fb, &n, Filled('a').data());
  BTADDREC(fb, &n, Filled('b').data());
  KestroFlushFileBlock(fb);  // the data header, then a sync
  ASSERT_EQ(Status(), Ok());
  const std::vector<uint8_t> synced = ReadFileBytes(data);
  BTADDREC(fb, &n, Filled('c').data());  // past the synced end
  BTPUTREC(fb, 1, Filled('A').data());   // over synced bytes, two sectors: the last event
  ASSERT_EQ(Status(), Ok());
  const std::vector<uint8_t> now = ReadFileBytes(data);
  recorder.Stop();
  ASSERT_EQ(recorder.SyncPoints().size(), 1u);

  ScratchDir images;
  auto image = [&](CrashModel model, uint32_t seed) {
    recorder.WriteImages(recorder.Events(), model, seed, images.path());
    return ReadFileBytes(images.file("CRM.MDA"));
  };
  EXPECT_EQ(image(CrashModel::AllWrites, 0), now);
  EXPECT_EQ(image(CrashModel::SyncedOnly, 0), synced);
  bool sawEach[2][2] = {};  // [record 3 kept][record 1 rewritten]
  for (uint32_t seed = 0; seed < 64; ++seed) {
    const std::vector<uint8_t> subset = image(CrashModel::RandomSubset, seed);
    EXPECT_EQ(RecordIn(subset, 2), Filled('b'));
    const std::vector<char> third = RecordIn(subset, 3);
    const std::vector<char> first = RecordIn(subset, 1);
    EXPECT_TRUE(third.empty() || third == Filled('c')) << "a write is kept whole or not at all";
    EXPECT_TRUE(first == Filled('a') || first == Filled('A'));
    sawEach[!third.empty()][first == Filled('A')] = true;

    const std::vector<uint8_t> torn = image(CrashModel::TornLast, seed);
    EXPECT_EQ(RecordIn(torn, 3), Filled('c')) << "everything before the last write is kept";
    const std::vector<char> tornFirst = RecordIn(torn, 1);
    std::vector<char> half = Filled('a');
    std::fill(half.begin(), half.begin() + 256, 'A');  // sector 0 written, sector 1 not
    EXPECT_TRUE(tornFirst == Filled('a') || tornFirst == half);
  }
  for (const auto& row : sawEach)
    for (bool seen : row) EXPECT_TRUE(seen) << "every subset turns up among 64 seeds";
  // A crash right after the sync: everything up to it, whatever the model.
  for (CrashModel model : kCrashModels) {
    recorder.WriteImages(recorder.SyncPoints()[0], model, 7, images.path());
    EXPECT_EQ(ReadFileBytes(images.file("CRM.MDA")), synced) << ModelName(model);
  }
}

}  // namespace
}  // namespace kestro_test
