// Insertion: the shapes of the tree page by page on disk (first root, the 31/1/31 split, the
// moves into one neighbour, the split beside a full neighbour), duplicates and key shortening,
// the refused sixth level, and insertions that fail part-way through a DOS fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

class InsertTest : public OneIndexTest {
 protected:
  // The index file as it lies on disk after a close.
  IndexReader Disk() {
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    return IndexReader(IndexPath(), {keyLength_});
  }
  static std::vector<std::string> Step(int from, int to, int step) {
    std::vector<std::string> keys;
    for (int n = from; n <= to; n += step) keys.push_back(K(n));
    return keys;
  }
  // Rewrites the closed index file with these pages and header values, then opens it again.
  void Craft(int32_t root, int32_t slotCount, int32_t keyTotal,
             const std::vector<std::pair<int32_t, IndexPage>>& pages) {
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    IndexReader file(IndexPath(), {keyLength_});
    for (const auto& [n, page] : pages) file.SetPage(1, n, page);
    IndexHeader h = file.Header(1);
    h.root = root;
    h.slotCount = slotCount;
    h.keyTotal = keyTotal;
    file.SetHeader(1, h);
    file.Save();
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }
  // A leaf of the entries (K(k), k).
  static IndexPage Leaf(const std::vector<int>& keys) {
    IndexPage page;
    page.itemCount = static_cast<int16_t>(keys.size());
    for (int k : keys) page.items.push_back({k, 0, 1, K(k)});
    return page;
  }
  static std::vector<int> Evens(int from, int count) {
    std::vector<int> keys;
    for (int i = 0; i < count; ++i) keys.push_back(from + 2 * i);
    return keys;
  }
  static std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }
};

TEST_F(InsertTest, FirstEntryMakesPageOneALeafRoot) {
  OpenIndex(10, 0);
  Add("ALPHA", 7);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 1);
  EXPECT_TRUE(Sound());
  IndexReader disk = Disk();
  const IndexHeader h = disk.Header(1);
  EXPECT_EQ(h.root, 1);
  EXPECT_EQ(h.keyTotal, 1);
  EXPECT_EQ(h.slotCount, 1);
  const IndexPage root = disk.Page(1, 1);
  EXPECT_EQ(root.itemCount, 1);
  EXPECT_EQ(root.child0, 0);
  EXPECT_EQ(root.child0Count, 0);
  EXPECT_EQ(root.items[0].key, "ALPHA");
  EXPECT_EQ(root.items[0].dataRef, 7);
  EXPECT_EQ(root.items[0].subtreeCount, 1);
}

TEST_F(InsertTest, SixtyThirdEntrySplitsTheRootLeaf) {
  OpenIndex(4, 0);
  // Added in descending order, so every insertion goes in front of the page.
  for (int n = 62; n >= 1; --n) Add(n);
  EXPECT_TRUE(Sound());
  Reopen();
  {
    const IndexHeader h = IndexReader(IndexPath(), {4}).Header(1);
    EXPECT_EQ(h.root, 1);
    EXPECT_EQ(h.slotCount, 1);
    EXPECT_EQ(IndexReader(IndexPath(), {4}).Page(1, 1).Keys(), Step(1, 62, 1));
  }
  Add(63);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 63);
  EXPECT_TRUE(Sound());
  IndexReader disk = Disk();
  const IndexHeader h = disk.Header(1);
  EXPECT_EQ(h.root, 3);
  EXPECT_EQ(h.slotCount, 3);
  EXPECT_EQ(h.keyTotal, 63);
  EXPECT_EQ(disk.Page(1, 1).Keys(), Step(1, 31, 1));   // the old root keeps the smallest
  EXPECT_EQ(disk.Page(1, 2).Keys(), Step(33, 63, 1));  // the new page takes the largest
  const IndexPage root = disk.Page(1, 3);
  ASSERT_EQ(root.itemCount, 1);
  EXPECT_EQ(root.child0, 1);
  EXPECT_EQ(root.child0Count, 31);
  EXPECT_EQ(root.items[0].key, K(32));
  EXPECT_EQ(root.items[0].child, 2);
  EXPECT_EQ(root.items[0].subtreeCount, 32);
  EXPECT_EQ(disk.Page(1, 2).child0Count, 0);
}

// 10, 20, ... 630: the root holds 320 over the leaves 10..310 (page 1) and 330..630 (page 2).
class NeighbourTest : public InsertTest {
 protected:
  void SetUp() override {
    InsertTest::SetUp();
    OpenIndex(4, 0);
    AddRange(10, 10, 63);
  }
};

TEST_F(NeighbourTest, FullFirstChildMovesItemsIntoItsRightNeighbour) {
  AddRange(5, 10, 31);  // 5..305: page 1 now holds 5, 10, ... 310 (62)
  Add(47);              // after page 1's 9th entry (45)
  EXPECT_TRUE(Sound());
  IndexReader disk = Disk();
  EXPECT_EQ(disk.Header(1).slotCount, 3) << "no page is taken";
  EXPECT_EQ(disk.Header(1).root, 3);
  EXPECT_EQ(disk.Page(1, 1).Keys(),
            Join({Step(5, 45, 5), {K(47)}, Step(50, 230, 5)}));  // old 1..9, new, old 10..46
  const IndexPage root = disk.Page(1, 3);
  ASSERT_EQ(root.itemCount, 1);
  EXPECT_EQ(root.items[0].key, K(235));  // page 1's old 47th
  EXPECT_EQ(root.child0Count, 47);
  EXPECT_EQ(root.items[0].subtreeCount, 48);
  // Page 1's old 48..62, the old separator, then the neighbour's own 31.
  EXPECT_EQ(disk.Page(1, 2).Keys(), Join({Step(240, 310, 5), Step(320, 630, 10)}));
  EXPECT_EQ(disk.Header(1).keyTotal, 95);
}

TEST_F(NeighbourTest, FullLastChildMovesItemsIntoItsLeftNeighbour) {
  AddRange(335, 10, 31);  // page 2 now holds 330, 335, ... 635 (62)
  Add(372);               // after page 2's 9th entry (370)
  EXPECT_TRUE(Sound());
  IndexReader disk = Disk();
  EXPECT_EQ(disk.Header(1).slotCount, 3) << "no page is taken";
  // The neighbour's own 31, the old separator, page 2's old 1..9, the new one, its old 10..14.
  EXPECT_EQ(disk.Page(1, 1).Keys(),
            Join({Step(10, 320, 10), Step(330, 370, 5), {K(372)}, Step(375, 395, 5)}));
  const IndexPage root = disk.Page(1, 3);
  ASSERT_EQ(root.itemCount, 1);
  EXPECT_EQ(root.items[0].key, K(400));  // page 2's old 15th
  EXPECT_EQ(root.child0Count, 47);
  EXPECT_EQ(root.items[0].subtreeCount, 48);
  EXPECT_EQ(disk.Page(1, 2).Keys(), Step(405, 635, 5));  // its old 16..62
}

// A crafted two-leaf tree (the root on page 3 over pages 1 and 2) in which one leaf is full and
// the other holds n entries, for neighbour sizes no sequence of insertions alone can leave.
struct ShiftCase {
  int n;            // entries of the neighbour
  bool fullIsLeft;  // the full page is the first child (its neighbour is the right one)
  int full;         // expected sizes afterwards
  int other;
};

void PrintTo(const ShiftCase& c, std::ostream* os) {
  *os << (c.fullIsLeft ? "right" : "left") << " neighbour of " << c.n;
}

class ShiftSizeTest : public InsertTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(ShiftSizeTest, SizesFollowTheNeighbourCount) {
  const ShiftCase c = GetParam();
  OpenIndex(4, 0);
  // Keys 2, 4, 6, ...: the left page, the separator, the right page.
  const int leftCount = c.fullIsLeft ? 62 : c.n;
  const int rightCount = c.fullIsLeft ? c.n : 62;
  const int separator = 2 * (leftCount + 1);
  IndexPage root;
  root.itemCount = 1;
  root.child0 = 1;
  root.child0Count = leftCount;
  root.items.push_back({separator, 2, rightCount + 1, K(separator)});
  Craft(3, 3, 63 + c.n,
        {{1, Leaf(Evens(2, leftCount))}, {2, Leaf(Evens(separator + 2, rightCount))}, {3, root}});
  ASSERT_EQ(Scan().size(), size_t(63 + c.n));

  // An odd key in the middle of the full page.
  const int fresh = (c.fullIsLeft ? 2 : separator + 2) + 2 * 20 + 1;
  Add(fresh);
  EXPECT_TRUE(Sound());
  std::vector<Entry> expected;
  for (int k = 2; k <= 2 * (63 + c.n); k += 2) expected.emplace_back(K(k), k);
  expected.emplace_back(K(fresh), fresh);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Scan(), expected);
  IndexReader disk = Disk();
  EXPECT_EQ(disk.Header(1).slotCount, 3) << "no page is taken";
  const int fullPage = c.fullIsLeft ? 1 : 2;
  EXPECT_EQ(disk.Page(1, fullPage).itemCount, c.full);
  EXPECT_EQ(disk.Page(1, 3 - fullPage).itemCount, c.other);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShiftSizeTest,
    ::testing::Values(ShiftCase{30, true, 47, 46}, ShiftCase{31, true, 47, 47},
                      ShiftCase{61, true, 62, 62}, ShiftCase{30, false, 47, 46},
                      ShiftCase{31, false, 47, 47}, ShiftCase{61, false, 62, 62}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) {
      return std::string(info.param.fullIsLeft ? "Right" : "Left") + std::to_string(info.param.n);
    });

TEST_F(InsertTest, FullLeafBesideAFullRightNeighbourSplitsThoughItsLeftHasRoom) {
  OpenIndex(4, 0);
  // Root 3 over page 1 (31 entries), page 2 (62) and page 4 (62).
  IndexPage root;
  root.itemCount = 2;
  root.child0 = 1;
  root.child0Count = 31;
  root.items.push_back({64, 2, 63, K(64)});
  root.items.push_back({190, 4, 63, K(190)});
  Craft(3, 4, 31 + 63 + 63,
        {{1, Leaf(Evens(2, 31))}, {2, Leaf(Evens(66, 62))}, {4, Leaf(Evens(192, 62))}, {3, root}});
  ASSERT_TRUE(Sound());

  Add(101);  // into page 2
  EXPECT_TRUE(Sound());
  IndexReader disk = Disk();
  EXPECT_EQ(disk.Header(1).slotCount, 5) << "a page is taken";
  EXPECT_EQ(disk.Page(1, 1).itemCount, 31) << "the left neighbour is not used";
  EXPECT_EQ(disk.Page(1, 2).itemCount, 31);
  EXPECT_EQ(disk.Page(1, 5).itemCount, 31);
  EXPECT_EQ(disk.Page(1, 4).itemCount, 62);
  const IndexPage top = disk.Page(1, 3);
  ASSERT_EQ(top.itemCount, 3);
  EXPECT_EQ(top.items[1].key, K(126));  // X[32] of 66..100, 101, 102..188
  EXPECT_EQ(top.items[1].child, 5);
  EXPECT_EQ(top.items[1].subtreeCount, 32);
  EXPECT_EQ(disk.Header(1).keyTotal, 158);
}

TEST_F(InsertTest, DuplicatesFollowTheIndexKind) {
  struct Case {
    int duplicates;
    int32_t secondRef;
    StatusValue expected;
    int32_t total;
  };
  const Case cases[] = {
      {0, 1, Failed(ErrDuplicateKey), 1},  // same entry
      {0, 2, Failed(ErrDuplicateKey), 1},  // same key, another reference
      {1, 1, Failed(ErrDuplicateKey), 1},  // same key and reference
      {1, 2, Ok(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duplicates * 10 + c.secondRef);
    OpenIndex(8, c.duplicates);
    Add("SAME", 1);
    BTADDKEY(fb_, 1, c.secondRef, PString("SAME"));
    EXPECT_EQ(Status(), c.expected);
    EXPECT_EQ(BTUSEDKEYS(fb_, 1), c.total);
    EXPECT_TRUE(Sound());
    BTDISPOSEFILEBLOCK(&fb_);
  }
}

TEST_F(InsertTest, DuplicatesAreOrderedByDataReference) {
  OpenIndex(3, 1);
  // 300 duplicates of three keys, references in a shuffled order, including negative ones.
  std::vector<int32_t> refs;
  for (int32_t r = -50; r < 50; ++r) refs.push_back(r * 7);
  std::mt19937 random(11);
  std::shuffle(refs.begin(), refs.end(), random);
  std::set<Entry> expected;
  for (const char* key : {"BBB", "AAA", "CCC"}) {
    for (int32_t r : refs) {
      Add(key, r);
      expected.emplace(key, r);
    }
  }
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Scan(), std::vector<Entry>(expected.begin(), expected.end()));
}

TEST_F(InsertTest, KeysAreCutToFiftyThenToTheKeyLength) {
  OpenIndex(4, 0);
  Add("ABCDEF", 1);
  BTADDKEY(fb_, 1, 2, PString("ABCDXY"));  // equal in the first four bytes
  EXPECT_EQ(Status(), Failed(ErrDuplicateKey));
  BTDISPOSEFILEBLOCK(&fb_);

  OpenIndex(50, 0);
  const std::string sixty(60, 'k');
  Add(sixty, 3);
  BTADDKEY(fb_, 1, 4, PString(sixty.substr(0, 50) + "different"));
  EXPECT_EQ(Status(), Failed(ErrDuplicateKey));
  const IndexReader disk = Disk();
  EXPECT_EQ(disk.Page(1, 1).items.at(0).key, std::string(50, 'k'));
}

TEST_F(InsertTest, ShortKeyIndexStoresOneByteKeys) {
  OpenIndex(1, 1);
  std::set<Entry> expected;
  for (int i = 0; i < 600; ++i) {
    const std::string key(1, static_cast<char>('A' + i % 26));
    Add(key, i);
    expected.emplace(key, i);
  }
  EXPECT_TRUE(Sound());
  Reopen();
  EXPECT_EQ(Scan(), std::vector<Entry>(expected.begin(), expected.end()));
  EXPECT_EQ(Disk().Entries(1), std::vector<Entry>(expected.begin(), expected.end()));
}

TEST_F(InsertTest, RandomInsertionsKeepEveryInvariant) {
  OpenIndex(50, 0);
  std::mt19937 random(5);
  std::map<std::string, int32_t> expected;
  std::string key(50, ' ');
  for (int i = 0; i < 8000; ++i) {
    for (char& ch : key) ch = static_cast<char>('a' + random() % 3);  // many shared prefixes
    const std::string k = key.substr(0, 1 + random() % 50);
    BTADDKEY(fb_, 1, i, PString(k));
    const bool fresh = expected.count(k) == 0;
    ASSERT_EQ(Status(), fresh ? Ok() : Failed(ErrDuplicateKey));
    if (fresh) expected.emplace(k, i);
    if (i % 500 == 0) {
      ASSERT_TRUE(Sound()) << "after " << i;
    }
  }
  EXPECT_TRUE(Sound());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), static_cast<int32_t>(expected.size()));
  const std::vector<Entry> all(expected.begin(), expected.end());
  EXPECT_EQ(Scan(), all);
  IndexReader disk = Disk();
  EXPECT_EQ(disk.Entries(1), all);
  EXPECT_EQ(disk.Depth(1), 3);
}

// Five levels, each inner page full with every pointer leading to the one page below, the leaf
// full too: the next insertion would need a sixth level.
TEST_F(InsertTest, SixthLevelIsRefusedAndNothingChanges) {
  OpenIndex(4, 0);
  BTCLOSEFILEBLOCK(fb_);
  IndexReader file(IndexPath(), {4});
  for (int32_t n = 1; n <= 5; ++n) {
    IndexPage page;
    page.itemCount = 62;
    page.child0 = n - 1;
    for (int i = 1; i <= 62; ++i) page.items.push_back({i, n - 1, 1, K(10 * i)});
    file.SetPage(1, n, page);
  }
  IndexHeader h = file.Header(1);
  h.root = 5;
  h.slotCount = 5;
  h.keyTotal = 62;
  file.SetHeader(1, h);
  file.Save();
  const std::vector<uint8_t> before = ReadFileBytes(IndexPath());
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());

  BTADDKEY(fb_, 1, 99, PString(K(15)));
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
  EXPECT_EQ(Section().slotCount, 5);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 62);
  BTCLOSEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(ReadFileBytes(IndexPath()), before);
}

// Only a damaged file holds six levels: every descent stops with ErrIndexTooDeep instead of
// recording a sixth level in the cursor.
TEST_F(InsertTest, DescentsRefuseATreeDeeperThanFiveLevels) {
  OpenIndex(4, 0);
  std::vector<std::pair<int32_t, IndexPage>> pages;
  for (int32_t n = 1; n <= 6; ++n) {  // page n has one item and page n - 1 below it
    IndexPage page;
    page.itemCount = 1;
    page.child0 = n - 1;
    page.items.push_back({n, n - 1, 1, K(100 * n)});
    pages.emplace_back(n, page);
  }
  Craft(6, 6, 6, pages);
  int32_t ref = 0;
  BTFINDKEY(fb_, 1, &ref, PString(K(1)));
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  KeyBuffer key;
  BTCLEARKEY(fb_, 1);
  BTNEXTKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  BTCLEARKEY(fb_, 1);
  BTPREVKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  EXPECT_FALSE(BTKEYEXISTS(fb_, 1, 1, PString(K(1))));
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  BTADDKEY(fb_, 1, 1, PString(K(1)));
  EXPECT_EQ(Status(), Failed(ErrIndexTooDeep));
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 6);
  char message[100] = "";
  EXPECT_FALSE(KestroVerifyIndex(fb_, 1, message, sizeof message));
}

// A read or an allocation that fails stops the insertion before any page changes: the index is
// still sound and complete, and the same insertion succeeds afterwards.
struct FaultCase {
  const char* name;
  KestroDosService service;
  int32_t skip;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class InsertFaultTest : public InsertTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InsertFaultTest, FailureBeforeAnyChangeLeavesTheIndexWhole) {
  const FaultCase c = GetParam();
  OpenIndex(4, 0);
  AddRange(10, 10, 63);   // root 3 over pages 1 and 2
  AddRange(335, 10, 31);  // page 2 full
  AddRange(5, 10, 31);    // page 1 full: an insertion into page 2 must split it into page 4
  Reopen();
  const std::vector<Entry> before = Scan();
  Reopen();  // the ring is empty: the root, page 2 and page 1 are read, in this order
  KestroFailDos(c.service, c.skip, 5);
  BTADDKEY(fb_, 1, 372, PString(K(372)));
  EXPECT_FALSE(BTOK());
  EXPECT_NE(BTERROR(), ErrDuplicateKey);
  EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
  KestroResetFaults();
  EXPECT_TRUE(Sound());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), static_cast<int32_t>(before.size()));
  EXPECT_EQ(Scan(), before);
  Add(372);
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Scan().size(), before.size() + 1);
  EXPECT_EQ(Section().slotCount, 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, InsertFaultTest,
                         ::testing::Values(FaultCase{"RootRead", KestroDosRead, 0},
                                           FaultCase{"LeafRead", KestroDosRead, 1},
                                           FaultCase{"NeighbourRead", KestroDosRead, 2},
                                           FaultCase{"RowAppend", KestroDosWrite, 0}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// Pages freed by deletions are taken again, last freed first, by the splits of later insertions;
// a free-chain link that cannot be read stops the insertion before any page changes.
TEST_F(InsertTest, SplitsReuseFreedPagesLastFreedFirst) {
  OpenIndex(4, 0);
  AddRange(1, 1, 900);
  for (int n = 100; n < 700; ++n) ASSERT_EQ(Remove(n), Ok());
  ASSERT_TRUE(Sound());
  const KestroSectionInfo freed = Section();
  ASSERT_GT(freed.freeCount, 1);
  const int32_t head = freed.firstFree;
  const int32_t second = Link(head);

  // The insertion that takes the first page, and the state just before it.
  int n = 100;
  for (; n < 700 && Section().freeCount == freed.freeCount; ++n) {
    bool failedOnce = false;
    for (int32_t skip = 0; skip < 8; ++skip) {
      Reopen();  // nothing in the ring: the path, the neighbour and then the link are read
      KestroFailDos(KestroDosRead, skip, 5);
      BTADDKEY(fb_, 1, n, PString(K(n)));
      const bool ok = BTOK();
      KestroResetFaults();
      if (ok) break;
      failedOnce = true;
      ASSERT_TRUE(Sound()) << "skip " << skip;
      ASSERT_EQ(Section().freeCount, freed.freeCount);
      ASSERT_EQ(Section().firstFree, head);
      ASSERT_EQ(BTUSEDKEYS(fb_, 1), 300 + n - 100);
    }
    ASSERT_TRUE(failedOnce);  // every read up to the last, the link's, was made to fail once
    ASSERT_TRUE(BTKEYEXISTS(fb_, 1, n, PString(K(n))));
  }
  ASSERT_LT(n, 700) << "no insertion took a page";
  const KestroSectionInfo after = Section();
  EXPECT_EQ(after.freeCount, freed.freeCount - 1);
  EXPECT_EQ(after.firstFree, second);
  EXPECT_EQ(after.slotCount, freed.slotCount) << "the file does not grow";
  EXPECT_GT(Page(head).itemCount, 0) << "the freed head is in the tree again";
  EXPECT_TRUE(Sound());
}

// Write faults at every point of a run of insertions into a tree larger than the ring, so that
// they strike row appends and the write-back of evicted pages alike: a failed insertion is never
// reported as success, and afterwards the index is sound and holds exactly the insertions
// reported as done, before and after a close.
TEST_F(InsertTest, WriteFaultsAreReportedAndLeaveTheIndexExact) {
  for (int32_t skip = 0; skip < 60; skip += 2) {
    SCOPED_TRACE(skip);
    OpenIndex(20, 0);
    std::set<Entry> done;
    auto add = [&](int i) {
      const int n = (i * 7919) % 10000;  // each key once
      BTADDKEY(fb_, 1, n, PString(K(n)));
      if (BTOK()) done.emplace(K(n), n);
      return BTERROR();
    };
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(add(i), 0);
    KestroFailDos(KestroDosWrite, skip, 5);
    int16_t failure = 0;
    for (int i = 1000; i < 3000 && failure == 0; ++i) failure = add(i);
    KestroResetFaults();
    ASSERT_NE(failure, 0) << "the fault never fired";
    EXPECT_NE(failure, ErrDuplicateKey);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_TRUE(Sound());
      EXPECT_EQ(Scan(), std::vector<Entry>(done.begin(), done.end()));
      Reopen();
    }
    BTDISPOSEFILEBLOCK(&fb_);
  }
}

// Pages taken from the free chain cost one read of their 4-byte link each, nothing more.
TEST_F(InsertTest, TakingFreedPagesReadsEachLinkOnce) {
  OpenIndex(4, 0);
  AddRange(0, 1, 63);          // a root over two leaves of 31 and 31
  ASSERT_EQ(Remove(0), Ok());  // the leaves merge into the root's place: two pages are freed
  ASSERT_EQ(Section().freeCount, 2);
  KestroResetIoCounters();
  Add(0);  // the root of 62 splits: two pages, both from the chain
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(Section().freeCount, 0);
  EXPECT_EQ(io.reads, 2);
  EXPECT_EQ(io.bytesRead, 8);
  EXPECT_EQ(io.seeks, 2 + io.writes);
  EXPECT_TRUE(Sound());
}

// A KeyTotal damaged to the largest count wraps as two's complement does on the next add.
TEST_F(InsertTest, CountsWrapInsteadOfOverflowing) {
  OpenIndex(4, 0);
  Add(1);
  BTCLOSEFILEBLOCK(fb_);
  IndexReader file(IndexPath(), {4});
  IndexHeader header = file.Header(1);
  header.keyTotal = INT32_MAX;
  file.SetHeader(1, header);
  IndexPage root = file.Page(1, header.root);
  root.child0Count = INT32_MAX - 1;
  file.SetPage(1, header.root, root);
  file.Save();
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  BTADDKEY(fb_, 1, 2, PString(K(2)));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), INT32_MIN);
}

}  // namespace
}  // namespace kestro_test
