// Key deletion: the pages, counts and free slots that a removal leaves, read back page by page;
// lookups around a removed inner entry; failures part-way through a removal.
#include <algorithm>
#include <string>
#include <vector>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

using Keys = std::vector<std::string>;

Keys Without(Keys keys, const std::string& key) {
  keys.erase(std::find(keys.begin(), keys.end(), key));
  return keys;
}
Keys Slice(const Keys& keys, size_t from, size_t to) {
  return Keys(keys.begin() + static_cast<long>(from), keys.begin() + static_cast<long>(to));
}
Keys Join(std::initializer_list<Keys> parts) {
  Keys all;
  for (const Keys& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class KeyDeletion : public OneIndexTest {
 protected:
  // 63 ascending keys 2, 4 .. 126 split the first leaf: leaf 1 holds 2..62, root 3 holds 64,
  // leaf 2 holds 66..126.
  void BuildTwoLeaves() {
    OpenIndex(4, 0);
    AddRange(2, 2, 63);
    ASSERT_EQ(Section().root, 3);
    ASSERT_EQ(Page(1).itemCount, 31);
    ASSERT_EQ(Page(2).itemCount, 31);
  }

  // Leaf 1 (62 items), root 3 with two items, leaves 2 and 4 (31 each): the keys 4, 8 .. 252
  // give two leaves of 31; odd keys fill both to 62; one more key into the full last leaf, whose
  // left neighbour is full too, splits it.
  void BuildThreeLeaves() {
    OpenIndex(4, 0);
    AddRange(4, 4, 63);
    AddRange(1, 4, 31);
    AddRange(133, 4, 31);
    Add(134);
    ASSERT_EQ(Section().root, 3);
    ASSERT_EQ(Page(3).itemCount, 2);
    ASSERT_EQ(Page(3).child0, 1);
    ASSERT_EQ(Page(3).items[0].child, 2);
    ASSERT_EQ(Page(3).items[1].child, 4);
    ASSERT_EQ(Page(1).itemCount, 62);
    ASSERT_EQ(Page(2).itemCount, 31);
    ASSERT_EQ(Page(4).itemCount, 31);
  }
};

// A leaf of 31 beside a sibling of n items loses an entry. k = (n - 30) div 2 entries cross
// through the root, or, with n = 31, the two leaves and the separator become one leaf of 62 in
// the left page, the right page is freed, and the emptied root is freed after it.
struct LeafRepairCase {
  const char* name;
  int growLeftFrom, growLeftCount;    // odd keys added to leaf 1
  int growRightFrom, growRightCount;  // odd keys added to leaf 2
  int removed;                        // from leaf 1: the right sibling; from leaf 2: the left
};
void PrintTo(const LeafRepairCase& c, std::ostream* os) { *os << c.name; }

class LeafRepair : public KeyDeletion, public ::testing::WithParamInterface<LeafRepairCase> {};

TEST_P(LeafRepair, LeavesThePagesTheRuleDetermines) {
  const LeafRepairCase& c = GetParam();
  BuildTwoLeaves();
  AddRange(c.growLeftFrom, 2, c.growLeftCount);
  AddRange(c.growRightFrom, 2, c.growRightCount);
  const Keys left = PageKeys(1);
  const Keys right = PageKeys(2);
  const std::string separator = PageKeys(3).at(0);
  const int32_t total = Section().keyTotal;
  const bool fromLeft = c.removed < 64;

  ASSERT_EQ(Remove(c.removed), Ok());

  Keys expectLeft, expectRight;
  std::string expectSeparator;
  const Keys& sibling = fromLeft ? right : left;
  const int k = (static_cast<int>(sibling.size()) - 30) / 2;
  if (k == 0) {
    expectLeft = fromLeft ? Join({Without(left, K(c.removed)), {separator}, right})
                          : Join({left, {separator}, Without(right, K(c.removed))});
  } else if (fromLeft) {
    expectLeft = Join({Without(left, K(c.removed)), {separator}, Slice(right, 0, k - 1)});
    expectSeparator = right[k - 1];
    expectRight = Slice(right, k, right.size());
  } else {
    const size_t u = left.size() + 1 - k;  // 1-based position of the entry that goes up
    expectLeft = Slice(left, 0, u - 1);
    expectSeparator = left[u - 1];
    expectRight = Join({Slice(left, u, left.size()), {separator}, Without(right, K(c.removed))});
  }

  EXPECT_EQ(PageKeys(1), expectLeft);
  if (k == 0) {
    EXPECT_EQ(expectLeft.size(), 62u);
    EXPECT_EQ(Section().root, 1);
    EXPECT_EQ(Page(1).child0, 0);
    // Freed in the order they left the tree: the right leaf, then the root.
    EXPECT_EQ(Section().firstFree, 3);
    EXPECT_EQ(Link(3), 2);
    EXPECT_EQ(Link(2), -1);
    EXPECT_EQ(Section().freeCount, 2);
  } else {
    EXPECT_EQ(expectLeft.size(), 30u + k);
    EXPECT_EQ(PageKeys(2), expectRight);
    const KestroPageInfo root = Page(3);
    EXPECT_EQ(Section().root, 3);
    ASSERT_EQ(root.itemCount, 1);
    EXPECT_EQ(ItemKey(root.items[0]), expectSeparator);
    EXPECT_EQ(root.child0, 1);
    EXPECT_EQ(root.child0Count, static_cast<int32_t>(expectLeft.size()));
    EXPECT_EQ(root.items[0].child, 2);
    EXPECT_EQ(root.items[0].subtreeCount, static_cast<int32_t>(expectRight.size()) + 1);
    EXPECT_EQ(Section().freeCount, 0);
  }
  EXPECT_EQ(Section().keyTotal, total - 1);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), total - 1);
  EXPECT_TRUE(Sound());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafRepair,
    ::testing::Values(LeafRepairCase{"RightSiblingOf31Merges", 0, 0, 0, 0, 2},
                      LeafRepairCase{"RightSiblingOf40LendsFive", 0, 0, 127, 9, 2},
                      LeafRepairCase{"RightSiblingOf62LendsSixteen", 0, 0, 127, 31, 30},
                      LeafRepairCase{"LastLeafMergesIntoLeftOf31", 0, 0, 0, 0, 126},
                      LeafRepairCase{"LastLeafBorrowsFiveFromLeftOf40", 3, 9, 0, 0, 126},
                      LeafRepairCase{"LastLeafBorrowsSixteenFromLeftOf62", 3, 31, 0, 0, 66}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyDeletion, FreedSlotsAreTakenAgainLastFreedFirst) {
  BuildTwoLeaves();
  ASSERT_EQ(Remove(2), Ok());  // leaf 2 and root 3 are freed; leaf 1 is the root
  ASSERT_EQ(Section().root, 1);
  Add(1);  // the 63rd entry splits the root leaf: the new leaf and then the new root
  EXPECT_EQ(Section().root, 2);
  EXPECT_EQ(Page(2).child0, 1);
  EXPECT_EQ(Page(2).items[0].child, 3);
  EXPECT_EQ(Section().firstFree, -1);
  EXPECT_EQ(Section().freeCount, 0);
  EXPECT_TRUE(Sound());
}

TEST_F(KeyDeletion, TheOnlyEntryTakesTheRootAlongAndItsSlotIsTheNextPage) {
  OpenIndex(4, 0);
  Add(7);
  ASSERT_EQ(Section().root, 1);
  ASSERT_EQ(Remove(7), Ok());
  EXPECT_EQ(Section().root, 0);
  EXPECT_EQ(Section().keyTotal, 0);
  EXPECT_EQ(Section().firstFree, 1);
  EXPECT_EQ(Scan(), std::vector<Entry>{});
  EXPECT_TRUE(Sound());
  Add(8);
  EXPECT_EQ(Section().root, 1);
  EXPECT_EQ(Section().firstFree, -1);
}

// Leaf 2 underflows beside a sibling of 31 while the root keeps an item: whichever of the two
// loses the entry, leaf 2 absorbs the separator and leaf 4, and only leaf 4 is freed.
struct MiddleMergeCase {
  const char* name;
  bool fromLastLeaf;
};
void PrintTo(const MiddleMergeCase& c, std::ostream* os) { *os << c.name; }

class MiddleMerge : public KeyDeletion, public ::testing::WithParamInterface<MiddleMergeCase> {};

TEST_P(MiddleMerge, ThePointerCountsOfTheRootFollow) {
  BuildThreeLeaves();
  const Keys middle = PageKeys(2), last = PageKeys(4);
  const std::string separator = PageKeys(3).at(1);
  const std::string removed = GetParam().fromLastLeaf ? last.front() : middle.front();

  ASSERT_EQ(Remove(removed, std::stoi(removed)), Ok());

  const Keys merged = Without(Join({middle, {separator}, last}), removed);
  EXPECT_EQ(PageKeys(2), merged);
  const KestroPageInfo root = Page(3);
  ASSERT_EQ(root.itemCount, 1);
  EXPECT_EQ(ItemKey(root.items[0]), K(128));
  EXPECT_EQ(root.child0Count, 62);
  EXPECT_EQ(root.items[0].child, 2);
  EXPECT_EQ(root.items[0].subtreeCount, 63);
  EXPECT_EQ(Section().firstFree, 4);
  EXPECT_EQ(Link(4), -1);
  EXPECT_EQ(Section().keyTotal, 125);
  EXPECT_TRUE(Sound());
}

INSTANTIATE_TEST_SUITE_P(Cases, MiddleMerge,
                         ::testing::Values(MiddleMergeCase{"MiddleLeafTakesItsRightSibling", false},
                                           MiddleMergeCase{"LastLeafGoesIntoItsLeftSibling", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry of an inner page gives way to its predecessor; lookups then step around the gap.
struct InnerEntryCase {
  const char* name;
  bool threeLeaves;
  int removed, next, previous, beforePrevious;
};
void PrintTo(const InnerEntryCase& c, std::ostream* os) { *os << c.name; }

class InnerEntry : public KeyDeletion, public ::testing::WithParamInterface<InnerEntryCase> {};

TEST_P(InnerEntry, SearchAndStepsSkipIt) {
  const InnerEntryCase& c = GetParam();
  if (c.threeLeaves) {
    BuildThreeLeaves();
  } else {
    BuildTwoLeaves();
  }
  const int32_t total = Section().keyTotal;
  ASSERT_EQ(Remove(c.removed), Ok());
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Section().keyTotal, total - 1);

  KeyBuffer key(K(c.removed));
  int32_t ref = -1;
  BTSEARCHKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), K(c.next));
  EXPECT_EQ(ref, c.next);
  BTPREVKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), K(c.previous));
  BTPREVKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(key.str(), K(c.beforePrevious));
  BTFINDKEY(fb_, 1, &ref, PString(K(c.removed)));
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InnerEntry,
    ::testing::Values(
        // The root's separator 128 is replaced by 124, the last entry of the full leaf 1.
        InnerEntryCase{"PredecessorFromAFullLeaf", true, 128, 132, 124, 121},
        // The predecessor 62 leaves a leaf of 31, which then merges; the tree loses a level.
        InnerEntryCase{"PredecessorLeafUnderflows", false, 64, 66, 62, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyDeletion, TheReplacedInnerItemKeepsItsChildAndCount) {
  BuildThreeLeaves();
  const KestroPageInfo before = Page(3);
  ASSERT_EQ(Remove(128), Ok());
  const KestroPageInfo after = Page(3);
  EXPECT_EQ(ItemKey(after.items[0]), K(124));
  EXPECT_EQ(after.items[0].dataRef, 124);
  EXPECT_EQ(after.items[0].child, before.items[0].child);
  EXPECT_EQ(after.items[0].subtreeCount, before.items[0].subtreeCount);
  EXPECT_EQ(after.child0Count, before.child0Count - 1);
  EXPECT_EQ(Page(1).itemCount, 61);
}

// Which entry a deletion removes, and what it reports otherwise.
struct EntryCase {
  const char* name;
  int keyLength, duplicates;
  std::vector<Entry> stored;
  Entry target;
  int16_t error;  // 0: removed
  std::vector<Entry> remaining;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class WhichEntry : public OneIndexTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(WhichEntry, IsRemovedOrReported) {
  const EntryCase& c = GetParam();
  OpenIndex(c.keyLength, c.duplicates);
  for (const auto& [key, ref] : c.stored) Add(key, ref);
  BTCLEARKEY(fb_, 1);  // a valid cursor, outside

  const StatusValue status = Remove(c.target.first, c.target.second);
  EXPECT_EQ(status, c.error == 0 ? Ok() : Failed(c.error));
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), static_cast<int32_t>(c.remaining.size()));
  if (!c.remaining.empty()) {
    // The cursor is no longer valid, successful removal or not: a step starts again from the
    // entry it is given (after every entry here) instead of delivering the first entry.
    KeyBuffer key("\xff\xff\xff\xff");
    int32_t ref = INT32_MAX;
    BTNEXTKEY(fb_, 1, &ref, key.get());
    EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  }
  EXPECT_EQ(Scan(), c.remaining);
  EXPECT_TRUE(Sound());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhichEntry,
    ::testing::Values(
        EntryCase{"UniqueIndexIgnoresTheReference", 4, 0, {{"K", 5}}, {"K", 99}, 0, {}},
        EntryCase{"DuplicatesNeedTheReference",
                  4,
                  1,
                  {{"K", 3}, {"K", 7}},
                  {"K", 5},
                  ErrDeleteKeyNotFound,
                  {{"K", 3}, {"K", 7}}},
        EntryCase{
            "DuplicatesLoseThatPairAlone", 4, 1, {{"K", 3}, {"K", 7}}, {"K", 7}, 0, {{"K", 3}}},
        EntryCase{"LongKeyIsShortenedFirst",
                  4,
                  0,
                  {{"ABCD", 1}, {"ABCE", 2}},
                  {"ABCDEF", 0},
                  0,
                  {{"ABCE", 2}}},
        EntryCase{"AbsentKey",
                  4,
                  0,
                  {{"A", 1}, {"C", 3}},
                  {"B", 1},
                  ErrDeleteKeyNotFound,
                  {{"A", 1}, {"C", 3}}},
        EntryCase{"EmptyIndex", 4, 0, {}, {"A", 1}, ErrDeleteKeyNotFound, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyDeletion, AKeyNumberOutOfRangeTouchesNothing) {
  OpenIndex(4, 0);
  Add(5);
  BTCLEARKEY(fb_, 1);
  for (int16_t keyNumber : {0, 2, -1}) {
    BTDELETEKEY(fb_, keyNumber, 5, PString(K(5)));
    EXPECT_EQ(Status(), Failed(ErrKeyNumberRange)) << keyNumber;
  }
  // Still valid and outside: the step delivers the first entry.
  KeyBuffer key("\xff");
  int32_t ref = 0;
  BTNEXTKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), K(5));
}

// A crafted tree of three levels at the lowest occupancy: root 1 (one item), inner pages 2 and
// 3 (31 items each), leaves 4..67 (31 entries each), keys 1..2047 in order. Removing key 1
// underflows leaf 4, which merges with leaf 5; inner page 2 then falls to 30 and merges with
// inner page 3; the emptied root gives way to page 2.
class CraftedTree : public OneIndexTest {
 protected:
  void SetUp() override {
    OneIndexTest::SetUp();
    fb_ = Declare(kName, 8, {{4, 0}});
    BTCREATEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    keyLength_ = 4;
    IndexReader reader(IndexPath(), {4});
    IndexHeader header = reader.Header(1);
    int key = 0;
    auto item = [&](int32_t child) {
      ++key;
      return IndexItem{key, child, 1, K(key)};
    };
    auto leaf = [&](int32_t page) {
      IndexPage p;
      p.itemCount = 31;
      for (int i = 0; i < 31; ++i) p.items.push_back(item(0));
      reader.SetPage(1, page, p);
      return 31;
    };
    auto inner = [&](int32_t page, int32_t firstLeaf) {
      IndexPage p;
      p.itemCount = 31;
      p.child0 = firstLeaf;
      p.child0Count = leaf(firstLeaf);
      int32_t total = p.child0Count;
      for (int t = 1; t <= 31; ++t) {
        IndexItem it = item(firstLeaf + t);
        it.subtreeCount = 1 + leaf(firstLeaf + t);
        total += it.subtreeCount;
        p.items.push_back(it);
      }
      reader.SetPage(1, page, p);
      return total;
    };
    IndexPage root;
    root.itemCount = 1;
    root.child0 = 2;
    root.child0Count = inner(2, 4);
    IndexItem middle = item(3);
    middle.subtreeCount = 1 + inner(3, 36);
    root.items.push_back(middle);
    reader.SetPage(1, 1, root);
    header.root = 1;
    header.keyTotal = root.child0Count + middle.subtreeCount;
    header.slotCount = 67;
    header.firstFree = -1;
    header.freeCount = 0;
    reader.SetHeader(1, header);
    reader.Save();
    pristine_ = ReadFileBytes(IndexPath());
    ASSERT_EQ(header.keyTotal, 2047);
  }

  // The crafted file, opened afresh: nothing in the ring, nothing dirty.
  void OpenPristine() {
    if (KestroGetFileBlockInfo(fb_, &info_) && info_.isOpen) BTCLOSEFILEBLOCK(fb_);
    WriteFileBytes(IndexPath(), pristine_);
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    ASSERT_TRUE(Sound());
  }

  std::vector<uint8_t> pristine_;
  KestroFileBlockInfo info_{};
};

TEST_F(CraftedTree, MergesOnTwoLevelsAndLosesTheRoot) {
  OpenPristine();
  ASSERT_EQ(Remove(1), Ok());
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Section().root, 2);
  EXPECT_EQ(Section().keyTotal, 2046);
  EXPECT_EQ(Page(2).itemCount, 62);
  EXPECT_EQ(Page(4).itemCount, 62);
  // Freed bottom up: leaf 5, inner page 3, the old root 1.
  EXPECT_EQ(Section().firstFree, 1);
  EXPECT_EQ(Link(1), 3);
  EXPECT_EQ(Link(3), 5);
  EXPECT_EQ(Link(5), -1);
  Reopen();
  EXPECT_TRUE(Sound());
  EXPECT_EQ(IndexReader(IndexPath(), {4}).Depth(1), 2);
}

// Every read, seek and write of the removal failing in turn: the failure is reported with a
// code, and the index stays whole, before and after a close, with all 2047 entries: every read
// and every link of a page leaving the tree comes before the first change.
struct FaultCase {
  const char* name;
  KestroDosService service;
  int16_t dosError;  // 0: a short transfer
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RemovalFault : public CraftedTree, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RemovalFault, IsReportedAndLeavesAWholeIndex) {
  const FaultCase& c = GetParam();
  int failures = 0;
  bool succeeded = false;
  for (int skip = 0; skip < 40 && !succeeded; ++skip) {
    OpenPristine();
    KestroFailDos(c.service, skip, c.dosError);
    BTDELETEKEY(fb_, 1, 1, PString(K(1)));
    const StatusValue status = Status();
    KestroResetFaults();
    if (status.ok) {
      succeeded = true;
      EXPECT_EQ(Section().keyTotal, 2046);
      continue;
    }
    ++failures;
    EXPECT_NE(status.error, 0) << "skip " << skip;
    EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure) << "skip " << skip;
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(Sound()) << "skip " << skip << (pass ? " after reopening" : "");
      const int32_t total = Section().keyTotal;
      const bool present = BTKEYEXISTS(fb_, 1, 1, PString(K(1)));
      EXPECT_EQ(total, 2047) << "skip " << skip;
      EXPECT_TRUE(present) << "skip " << skip;
      EXPECT_EQ(static_cast<int32_t>(Scan().size()), total);
      Reopen();
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalFault,
                         ::testing::Values(FaultCase{"ReadError", KestroDosRead, 5},
                                           FaultCase{"ShortRead", KestroDosRead, 0},
                                           FaultCase{"SeekError", KestroDosSeek, 5},
                                           FaultCase{"WriteError", KestroDosWrite, 5},
                                           FaultCase{"ShortWrite", KestroDosWrite, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage that a repair cannot work with: the removal is refused before any page changes.
struct DamageCase {
  const char* name;
  int leafItems, siblingItems;  // leaf 1 and leaf 2 cut to these counts
  int32_t rootChild;            // the root's item 1 leads here (2 when sound)
  int removed;
  int16_t error;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedIndex : public KeyDeletion, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedIndex, StopsTheRemovalBeforeAnyChange) {
  const DamageCase& c = GetParam();
  BuildTwoLeaves();
  BTCLOSEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  {
    IndexReader reader(IndexPath(), {4});
    IndexPage left = reader.Page(1, 1), right = reader.Page(1, 2), root = reader.Page(1, 3);
    left.items.resize(c.leafItems);
    left.itemCount = static_cast<int16_t>(c.leafItems);
    right.items.resize(c.siblingItems);
    right.itemCount = static_cast<int16_t>(c.siblingItems);
    root.child0Count = c.leafItems;
    root.items[0].subtreeCount = c.siblingItems + 1;
    root.items[0].child = c.rootChild;
    reader.SetPage(1, 1, left);
    reader.SetPage(1, 2, right);
    reader.SetPage(1, 3, root);
    IndexHeader header = reader.Header(1);
    header.keyTotal = c.leafItems + c.siblingItems + 1;
    reader.SetHeader(1, header);
    reader.Save();
  }
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  const Keys left = PageKeys(1), right = PageKeys(2), root = PageKeys(3);
  const int32_t total = Section().keyTotal;

  EXPECT_EQ(Remove(c.removed), Failed(c.error));
  EXPECT_EQ(PageKeys(1), left);
  EXPECT_EQ(PageKeys(2), right);
  EXPECT_EQ(PageKeys(3), root);
  EXPECT_EQ(Page(3).child0Count, c.leafItems);
  EXPECT_EQ(Section().keyTotal, total);
  EXPECT_EQ(Section().freeCount, 0);
  EXPECT_EQ(Section().root, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedIndex,
    ::testing::Values(
        // The repair would take (10 - 30) div 2 < 0 entries from the sibling.
        DamageCase{"SiblingBelow31", 31, 10, 2, 2, ErrDosIo},
        // A leaf of 20 below the root would be repaired as if it held 30, around stale items.
        DamageCase{"UnderfullLeafBelowTheRoot", 20, 31, 2, 2, ErrDosIo},
        // The root's item leads back to the root: the path never reaches a leaf.
        DamageCase{"PathMeetsThePageAgain", 31, 31, 3, 126, ErrIndexTooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro_test
