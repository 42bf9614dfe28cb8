// The sorted build through the C++ layer: entries in any order become the index in key order;
// duplicates are listed and left out through the filter; what the layer refuses (a long key, a
// non-empty index, a build used after it ended) and what the destructor cleans up.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cpp_fixture.h"

using kestro::BuildOptions;
using kestro::IndexBuild;
using kestro::Status;

namespace {

using Pair = std::pair<std::string, kestro::RecordNumber>;

// Each key is copied into a string, so the result can be compared with plain pairs after the
// iteration is over.
std::vector<Pair> Scan(const kestro::Index& index) {
  std::vector<Pair> out;
  for (const kestro::Entry e : index) out.emplace_back(std::string(e.key()), e.record());
  return out;
}

bool AnyScratchFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension().string().starts_with(".~")) return true;
  return false;
}

class IndexBuildTest : public CppTest {};

TEST_F(IndexBuildTest, BuildsFromEntriesInAnyOrderAndWorksOnAfterwards) {
  kestro::FileBlock fb = OpenBlock("BUILD", {{6, false}});
  std::vector<Pair> entries;
  // 7 and 3000 share no factor, so (i * 7) % 3000 takes each value below 3000 once: i = 1 gives
  // k7, i = 429 gives k3. The keys arrive out of order but without duplicates, which the plain
  // finish() needs.
  for (int i = 0; i < 3000; ++i) entries.emplace_back("k" + std::to_string((i * 7) % 3000), i + 1);
  {
    auto build = IndexBuild::begin(fb.index(1), BuildOptions{40, 16 * 1024});
    ASSERT_TRUE(build) << build.error().name();
    for (const Pair& e : entries) ASSERT_EQ(build->add(e.first, e.second), Status());
    ASSERT_EQ(build->finish(), Status());
    EXPECT_TRUE(AnyScratchFile(dir_));  // the runs stay until the build ends
  }
  // Leaving the inner block ran the destructor of the build, and that is what removed the runs;
  // finish() alone had left them.
  EXPECT_FALSE(AnyScratchFile(dir_));
  // The keys have no leading zeros, so both the sort and the index put k10 before k2: the order is
  // by bytes, not by number.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(Scan(fb.index(1)), entries);
  EXPECT_EQ(fb.index(1).verify().value(), "");
  EXPECT_EQ(fb.index(1).insert("zzz", 9000), Status());
  EXPECT_EQ(fb.index(1).erase(entries[10].first, entries[10].second), Status());
  EXPECT_EQ(fb.index(1).verify().value(), "");
  // One entry came in and one went out after the build, so the count is 3000 again.
  EXPECT_EQ(fb.index(1).size().value(), 3000);
}

TEST_F(IndexBuildTest, DuplicatesAreListedAndFilteredOut) {
  kestro::FileBlock fb = OpenBlock("DUPS", {{4, false}});
  auto build = IndexBuild::begin(fb.index(1));
  ASSERT_TRUE(build);
  for (const Pair& e : std::vector<Pair>{{"B", 3}, {"A", 1}, {"B", 2}, {"C", 4}, {"B", 5}})
    ASSERT_EQ(build->add(e.first, e.second), Status());
  std::vector<std::pair<int32_t, Pair>> seen;
  ASSERT_EQ(build->duplicates([&](int32_t group, std::string_view key, kestro::RecordNumber r) {
    seen.push_back({group, {std::string(key), r}});
  }),
            Status());
  // B is the first and only group. All three of its entries are listed, the lowest record
  // included, by record number and not in the order 3, 2, 5 of the adds.
  EXPECT_EQ(seen,
            (std::vector<std::pair<int32_t, Pair>>{{1, {"B", 2}}, {1, {"B", 3}}, {1, {"B", 5}}}));
  // Without a filter a duplicate makes finish() fail and leaves the index empty, but the build
  // stays usable, so the second finish() can try again.
  EXPECT_EQ(build->finish(), Status::failure(ErrDuplicateKey));
  EXPECT_EQ(fb.index(1).size().value(), 0);
  // The filter returns true for an entry to keep. Turning down 3 and 5 leaves B with record 2
  // alone, so its key is unique.
  std::set<kestro::RecordNumber> refused = {3, 5};
  EXPECT_EQ(build->finish(
                [&](std::string_view, kestro::RecordNumber r) { return refused.count(r) == 0; }),
            Status());
  EXPECT_EQ(Scan(fb.index(1)), (std::vector<Pair>{{"A", 1}, {"B", 2}, {"C", 4}}));
}

TEST_F(IndexBuildTest, RefusesWhatTheLayerOrTheLibraryWouldNotTake) {
  kestro::FileBlock fb = OpenBlock("REFUSE", {{4, false}, {4, true}});
  ASSERT_EQ(fb.index(2).insert("X", 1), Status());
  EXPECT_EQ(IndexBuild::begin(fb.index(2)).error(), Status::failure(ErrIndexNotEmpty));
  auto build = IndexBuild::begin(fb.index(1));
  ASSERT_TRUE(build);
  // Seven bytes against a key length of 4. The refusal concerns this entry only: the build takes
  // further entries afterwards.
  EXPECT_EQ(build->add("TOOLONG", 1), Status::failure(kestro::ErrKeyTooLong));
  IndexBuild moved = std::move(*build);
  EXPECT_EQ(build->add("A", 1), Status::failure(kestro::ErrNoObject));
  EXPECT_EQ(moved.add("A", 1), Status());
  EXPECT_EQ(moved.discard(), Status());
  // A discard ends the build for good, so finish() finds no object and the index stays empty.
  EXPECT_EQ(moved.finish(), Status::failure(kestro::ErrNoObject));
  EXPECT_EQ(fb.index(1).size().value(), 0);
}

}  // namespace
