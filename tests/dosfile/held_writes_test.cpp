// The overwrites the rollback journal holds for a file: whatever their sizes, overlaps and the
// 4 KiB blocks they cross, a read patched with them shows the bytes written last, and dropping the
// runs already written through keeps the others' bytes and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dosfile/held_writes.h"

namespace kestro::internal {
namespace {

constexpr int64_t kFileBytes = 40000;  // ten blocks: runs cross block edges

struct Model {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kFileBytes, 0);
  std::vector<bool> held = std::vector<bool>(kFileBytes, false);
};

void Write(HeldWrites& writes, Model& model, int64_t at, const std::vector<uint8_t>& bytes) {
  writes.Add(at, bytes.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    model.bytes[at + i] = bytes[i];
    model.held[at + i] = true;
  }
}

// Reads [start, end) of a file of zeros through the held writes.
std::vector<uint8_t> Read(const HeldWrites& writes, int64_t start, int64_t end) {
  std::vector<uint8_t> out(static_cast<size_t>(end - start), 0);
  writes.Patch(start, end, out.data());
  return out;
}

TEST(HeldWrites, AReadShowsTheLastWriteOfEveryByte) {
  struct Case {
    const char* name;
    int maxLength;  // of a write
    int64_t span;   // writes fall in [0, span)
  };
  const Case cases[] = {
      {"free links, far apart", 4, kFileBytes},
      {"records, crowded", 100, 3000},
      {"pages across block edges", 5000, kFileBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    HeldWrites writes;
    Model model;
    for (int w = 0; w < 3000; ++w) {
      const int length = 1 + static_cast<int>(rng() % c.maxLength);
      const int64_t at = rng() % (c.span - length);
      std::vector<uint8_t> bytes(length, static_cast<uint8_t>(1 + w % 250));
      Write(writes, model, at, bytes);
      if (w % 7 == 0) Write(writes, model, at, bytes);  // the same range again
    }
    EXPECT_EQ(Read(writes, 0, kFileBytes), model.bytes);
    for (int probe = 0; probe < 500; ++probe) {
      const int64_t start = rng() % kFileBytes;
      const int64_t end = start + 1 + rng() % std::min<int64_t>(9000, kFileBytes - start);
      EXPECT_EQ(Read(writes, start, end),
                std::vector<uint8_t>(model.bytes.begin() + start, model.bytes.begin() + end));
      bool held = false;
      for (int64_t i = start; i < end; ++i) held = held || model.held[i];
      EXPECT_EQ(writes.Overlaps(start, end), held) << start << ".." << end;
    }
  }
}

TEST(HeldWrites, ARewriteOfTheLatestRangeTakesNoRoomButAnOlderOneStillComesLast) {
  HeldWrites writes;
  const std::vector<uint8_t> a(100, 'a'), b(10, 'b'), c(100, 'c');
  writes.Add(1000, a.data(), a.size());
  writes.Add(1000, c.data(), c.size());
  EXPECT_EQ(writes.Runs().size(), 1u) << "rewritten in place";
  writes.Add(1050, b.data(), b.size());
  writes.Add(1000, a.data(), a.size());  // not the latest over its range: added after b
  EXPECT_EQ(writes.Runs().size(), 3u);
  EXPECT_EQ(Read(writes, 1000, 1100), a);
}

TEST(HeldWrites, DroppingTheRunsWrittenKeepsTheRest) {
  HeldWrites writes;
  Model model;
  std::mt19937 rng(11);
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> all;
  for (int w = 0; w < 200; ++w) {
    const int length = 1 + static_cast<int>(rng() % 300);
    const int64_t at = rng() % (kFileBytes - length);
    all.push_back({at, std::vector<uint8_t>(length, static_cast<uint8_t>(w + 1))});
    writes.Add(at, all.back().second.data(), length);
  }
  const size_t runs = writes.Runs().size();
  writes.DropFirst(80);
  ASSERT_EQ(writes.Runs().size(), runs - 80);
  for (size_t w = 80; w < all.size(); ++w)
    std::copy(all[w].second.begin(), all[w].second.end(), model.bytes.begin() + all[w].first);
  EXPECT_EQ(Read(writes, 0, kFileBytes), model.bytes);
  writes.Clear();
  EXPECT_TRUE(writes.Empty());
  EXPECT_FALSE(writes.Overlaps(0, kFileBytes));
}

}  // namespace
}  // namespace kestro::internal
