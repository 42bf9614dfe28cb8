// Ranks: an entry's position in its index and the entry at a position, against a scan of the
// index; ranks out of range; the cursor they leave; damaged counts and failed page reads.
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

class KeyRanks : public OneIndexTest {
 protected:
  int32_t RankOf(const std::string& key, int32_t ref) {
    int32_t rank = -99;
    BTKEYTORANK(fb_, 1, ref, PString(key), &rank);
    EXPECT_EQ(Status(), Ok()) << key << "/" << ref;
    return rank;
  }
  Entry EntryAt(int32_t rank) {
    KeyBuffer key;
    int32_t ref = -99;
    BTRANKTOKEY(fb_, 1, &ref, key.get(), rank);
    EXPECT_EQ(Status(), Ok()) << "rank " << rank;
    return {key.str(), ref};
  }
  Entry Next() {
    KeyBuffer key;
    int32_t ref = -99;
    BTNEXTKEY(fb_, 1, &ref, key.get());
    return {key.str(), ref};
  }
  Entry Prev() {
    KeyBuffer key;
    int32_t ref = -99;
    BTPREVKEY(fb_, 1, &ref, key.get());
    return {key.str(), ref};
  }
};

// An index with duplicates, two levels deep and thinned by deletions, so that the counts of
// both levels and of pages at every occupancy take part.
TEST_F(KeyRanks, EveryRankRoundTripsAndFollowsTheScanOrder) {
  OpenIndex(4, 1);
  std::mt19937 random(7);
  std::vector<std::string> keys(901);
  for (int ref = 1; ref <= 900; ++ref) {
    keys[ref] = K(static_cast<int>(random() % 250));
    Add(keys[ref], ref);
  }
  for (int ref = 3; ref <= 900; ref += 3) ASSERT_EQ(Remove(keys[ref], ref), Ok());
  const std::vector<Entry> entries = Scan();
  const auto total = static_cast<int32_t>(entries.size());
  ASSERT_EQ(BTUSEDKEYS(fb_, 1), total);
  ASSERT_GT(total, 500);
  ASSERT_TRUE(Sound());

  for (int32_t r = 1; r <= total; ++r) {
    const Entry& expected = entries[r - 1];
    ASSERT_EQ(EntryAt(r), expected) << "rank " << r;
    ASSERT_EQ(RankOf(expected.first, expected.second), r);
    if (r % 41 == 0 || r == total) {
      EntryAt(r);
      if (r < total) {
        EXPECT_EQ(Next(), entries[r]) << "after rank " << r;
      } else {
        Next();
        EXPECT_EQ(Status(), Failed(ErrNoNextKey));
      }
      EntryAt(r);
      if (r > 1) {
        EXPECT_EQ(Prev(), entries[r - 2]) << "before rank " << r;
      }
    }
  }
}

// Ranks below 1 find nothing and leave the cursor outside; ranks above the total give the last.
struct OutOfRangeCase {
  const char* name;
  int32_t rank;
  bool delivers;  // the last entry; otherwise 10280
};
void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

class RankOutOfRange : public KeyRanks, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(RankOutOfRange, IsAnsweredAsTheRuleSays) {
  OpenIndex(4, 0);
  AddRange(10, 10, 100);
  const OutOfRangeCase& c = GetParam();
  const int32_t rank = c.rank == -2 ? 101 : c.rank;  // -2 stands for KeyTotal + 1
  KeyBuffer key("untouched");
  int32_t ref = -99;
  BTRANKTOKEY(fb_, 1, &ref, key.get(), rank);
  if (c.delivers) {
    EXPECT_EQ(Status(), Ok());
    EXPECT_EQ(key.str(), K(1000));
    EXPECT_EQ(ref, 1000);
    EXPECT_EQ(Prev(), Entry(K(990), 990));
  } else {
    EXPECT_EQ(Status(), Failed(ErrRankRange));
    EXPECT_EQ(key.str(), "untouched");
    EXPECT_EQ(ref, -99);
    EXPECT_EQ(Next(), Entry(K(10), 10));  // the cursor stood outside
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RankOutOfRange,
                         ::testing::Values(OutOfRangeCase{"Zero", 0, false},
                                           OutOfRangeCase{"MinusOne", -1, false},
                                           OutOfRangeCase{"Lowest", INT32_MIN, false},
                                           OutOfRangeCase{"OneAboveTheTotal", -2, true},
                                           OutOfRangeCase{"Highest", INT32_MAX, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRanks, AnEmptyIndexHasRankZeroAndNoEntryAtAnyRank) {
  OpenIndex(4, 0);
  int32_t rank = -99;
  BTKEYTORANK(fb_, 1, 0, PString("A"), &rank);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(rank, 0);
  for (int32_t r : {-1, 0, 1, 5}) {
    KeyBuffer key;
    int32_t ref = 0;
    BTRANKTOKEY(fb_, 1, &ref, key.get(), r);
    EXPECT_EQ(Status(), Failed(ErrRankRange)) << r;
  }
  Next();
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
}

// The rank of an absent entry is the rank of the first entry after it, or KeyTotal after all.
struct ExampleCase {
  const char* name;
  int duplicates;
  std::vector<Entry> stored;
  Entry asked;
  int32_t rank;
  Entry cursorNext;  // what BTNEXTKEY delivers after, from the entry of that rank; "" at the end
};
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

class RankExample : public KeyRanks, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(RankExample, GivesTheRankOfTheEntryAtOrAfter) {
  const ExampleCase& c = GetParam();
  OpenIndex(4, c.duplicates);
  for (const auto& [key, ref] : c.stored) Add(key, ref);
  EXPECT_EQ(RankOf(c.asked.first, c.asked.second), c.rank);
  const Entry next = Next();
  if (c.cursorNext.first.empty()) {
    EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  } else {
    EXPECT_EQ(next, c.cursorNext);
  }
}

const std::vector<Entry> kBdf = {{"B", 1}, {"D", 2}, {"F", 3}};
const std::vector<Entry> kDuplicates = {{"A", 1}, {"B", 1}, {"C", 1}, {"K", 3}, {"K", 7}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RankExample,
    ::testing::Values(
        ExampleCase{"Present", 0, kBdf, {"D", 0}, 2, {"F", 3}},
        ExampleCase{"BetweenTwo", 0, kBdf, {"C", 0}, 2, {"F", 3}},
        ExampleCase{"BeforeAll", 0, kBdf, {"A", 0}, 1, {"D", 2}},
        ExampleCase{"AfterAll", 0, kBdf, {"G", 0}, 3, {"", 0}},
        ExampleCase{"DuplicatePresent", 1, kDuplicates, {"K", 7}, 5, {"", 0}},
        ExampleCase{"BetweenDuplicates", 1, kDuplicates, {"K", 5}, 5, {"", 0}},
        ExampleCase{"BeforeDuplicates", 1, kDuplicates, {"K", 1}, 4, {"K", 7}},
        ExampleCase{
            "LongKeyIsShortened", 0, {{"ABCD", 1}, {"ABCE", 2}}, {"ABCDEF", 0}, 1, {"ABCE", 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts that disagree with the tree (a damaged file): the scan of a page never passes its last
// item. Leaf 1 (2..62), root 3 (64), leaf 2 (66..126), crafted after a close.
class DamagedCounts : public KeyRanks {
 protected:
  template <typename Patch>
  void BuildAndPatch(Patch&& patch) {
    OpenIndex(4, 0);
    AddRange(2, 2, 63);
    ASSERT_EQ(Section().root, 3);
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    IndexReader reader(IndexPath(), {4});
    patch(reader);
    reader.Save();
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }
};

TEST_F(DamagedCounts, TooSmallCountsStopAtThePagesLastItem) {
  BuildAndPatch([](IndexReader& reader) {
    IndexPage root = reader.Page(1, 3);
    root.child0Count = 0;  // truly 31: rank 63 now runs past the root's only item
    reader.SetPage(1, 3, root);
  });
  // Rank 40: the root's scan stops on its only item with 39 of the rank left, which leads into
  // leaf 2, whose scan stops on its last item.
  EXPECT_EQ(EntryAt(40), Entry(K(126), 126));
  Next();
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
}

TEST_F(DamagedCounts, ACountLeadingBelowALeafIsReportedAndWritesNothing) {
  BuildAndPatch([](IndexReader& reader) {
    IndexPage leaf = reader.Page(1, 1);
    leaf.child0Count = 5;  // a leaf has nothing under Child0
    reader.SetPage(1, 1, leaf);
  });
  KeyBuffer key("untouched");
  int32_t ref = -99;
  BTRANKTOKEY(fb_, 1, &ref, key.get(), 3);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(key.str(), "untouched");
  EXPECT_EQ(ref, -99);
}

// A page that cannot be read stops both operations with its failure and writes no result.
TEST_F(KeyRanks, AFailedPageReadIsReportedAndWritesNothing) {
  OpenIndex(4, 0);
  AddRange(2, 2, 63);
  Reopen();  // nothing in the ring

  KestroFailDos(KestroDosRead, 0, 5);
  KeyBuffer key("untouched");
  int32_t ref = -99;
  BTRANKTOKEY(fb_, 1, &ref, key.get(), 40);
  EXPECT_FALSE(BTOK());
  EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
  EXPECT_EQ(key.str(), "untouched");
  EXPECT_EQ(ref, -99);
  // The cursor is not valid: the step starts again from the entry it is given.
  KeyBuffer last(K(100));
  int32_t lastRef = 100;
  BTNEXTKEY(fb_, 1, &lastRef, last.get());
  EXPECT_EQ(last.str(), K(102));

  Reopen();
  KestroFailDos(KestroDosRead, 1, 5);  // the leaf, after the root
  int32_t rank = -99;
  BTKEYTORANK(fb_, 1, 0, PString(K(40)), &rank);
  EXPECT_FALSE(BTOK());
  EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
  EXPECT_EQ(rank, -99);
}

}  // namespace
}  // namespace kestro_test
