// Navigation: scans in both directions over thousands of entries with the index changing under
// them, the lookups by key and data reference in their three modes, the existence test that
// leaves the cursor alone, counting, and emptying an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

class NavigateTest : public OneIndexTest {
 protected:
  // Calls one navigation export on (key, ref) and returns what it left there.
  Entry Call(void (*op)(FileBlockHandle, int16_t, int32_t*, unsigned char*), std::string key,
             int32_t ref) {
    KeyBuffer buffer(key);
    op(fb_, 1, &ref, buffer.get());
    return {buffer.str(), ref};
  }
  Entry FindRef(std::string key, int32_t ref, int16_t mode) {
    KeyBuffer buffer(key);
    BTFINDKEYANDREF(fb_, 1, &ref, buffer.get(), mode);
    return {buffer.str(), ref};
  }
};

TEST_F(NavigateTest, ScansBothWaysAndWrapAround) {
  OpenIndex(6, 0);
  std::vector<Entry> all;
  for (int i = 0; i < 3000; ++i) {
    const int n = (i * 7) % 3000;  // not in order
    Add(K(n), n);
  }
  for (int n = 0; n < 3000; ++n) all.emplace_back(K(n), n);
  ASSERT_TRUE(Sound());
  EXPECT_EQ(Scan(), all);

  BTCLEARKEY(fb_, 1);
  std::vector<Entry> backwards;
  Entry e{"", 0};
  for (;;) {
    e = Call(BTPREVKEY, e.first, e.second);
    if (!BTOK()) break;
    backwards.push_back(e);
  }
  EXPECT_EQ(Status(), Failed(ErrNoPrevKey));
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, all);
  // Past the first entry the cursor is outside: one more step back delivers the last.
  EXPECT_EQ(Call(BTPREVKEY, "", 0), all.back());
  Call(BTNEXTKEY, all.back().first, all.back().second);
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  EXPECT_EQ(Call(BTNEXTKEY, "", 0), all.front());
}

TEST_F(NavigateTest, ScanContinuesAfterInsertionsAndDeletions) {
  OpenIndex(6, 0);
  for (int n = 0; n < 4000; n += 2) Add(K(n), n);
  std::set<Entry> present;
  for (int n = 0; n < 4000; n += 2) present.emplace(K(n), n);
  BTCLEARKEY(fb_, 1);
  Entry e{"", 0};
  std::vector<Entry> seen;
  for (;;) {
    e = Call(BTNEXTKEY, e.first, e.second);
    if (!BTOK()) break;
    seen.push_back(e);
    const int n = e.second;
    if (n % 10 == 0) {
      Add(K(n + 1), n + 1);  // sorts right after: the scan delivers it next
      present.emplace(K(n + 1), n + 1);
    } else if (n % 10 == 4) {
      ASSERT_EQ(Remove(K(n), n), Ok());  // the entry just delivered goes away
      present.erase({K(n), n});
    }
  }
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  std::vector<Entry> expected;
  for (int n = 0; n < 4000; n += 2) {
    expected.emplace_back(K(n), n);
    if (n % 10 == 0) expected.emplace_back(K(n + 1), n + 1);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Scan(), std::vector<Entry>(present.begin(), present.end()));
}

TEST_F(NavigateTest, BackwardScanContinuesAfterAnInsertion) {
  OpenIndex(6, 0);
  for (int n = 0; n < 500; n += 2) Add(K(n), n);
  BTCLEARKEY(fb_, 1);
  Entry e = Call(BTPREVKEY, "", 0);
  ASSERT_EQ(e, Entry(K(498), 498));
  Add(K(497), 497);  // sorts right before
  EXPECT_EQ(Call(BTPREVKEY, e.first, e.second), Entry(K(497), 497));
  EXPECT_EQ(Call(BTPREVKEY, K(497), 497), Entry(K(496), 496));
}

TEST_F(NavigateTest, NextKeyAfterOpenStartsFromTheGivenEntry) {
  OpenIndex(6, 0);
  AddRange(10, 10, 100);
  Reopen();  // the cursor is not valid after an open
  EXPECT_EQ(Call(BTNEXTKEY, "", 0), Entry(K(10), 10));
  Reopen();
  EXPECT_EQ(Call(BTNEXTKEY, K(505), 0), Entry(K(510), 510));  // absent: the one after
  Reopen();
  EXPECT_EQ(Call(BTPREVKEY, K(505), 0), Entry(K(500), 500));
  Reopen();
  Call(BTPREVKEY, K(10), 10);
  EXPECT_EQ(Status(), Failed(ErrNoPrevKey));
}

TEST_F(NavigateTest, FindKeyAndRefModesWithDuplicates) {
  OpenIndex(4, 1);
  Add("K", 3);
  Add("K", 7);
  struct Case {
    std::string key;
    int32_t ref;
    int16_t mode;
    StatusValue status;
    Entry result;
  };
  const Case cases[] = {
      {"K", 5, 0, Failed(ErrKeyRefNotFound), {"K", 5}},  // key and ref stay as given
      {"K", 5, 1, Ok(), {"K", 7}},
      {"K", 5, -1, Ok(), {"K", 3}},
      {"K", 7, 0, Ok(), {"K", 7}},
      {"A", 0, -1, Failed(ErrNoPrevKey), {"A", 0}},
      {"Z", 0, 1, Failed(ErrNoNextKey), {"Z", 0}},
      {"K", 9, 5, Failed(ErrNoNextKey), {"K", 9}},  // any mode above 0
      {"L", 0, -3, Ok(), {"K", 7}},                 // any mode below 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindRef(c.key, c.ref, c.mode), c.result) << c.key << c.ref << " mode " << c.mode;
    EXPECT_EQ(Status(), c.status) << c.key << c.ref << " mode " << c.mode;
  }
  // Mode 0 leaves the cursor valid on the predecessor.
  FindRef("K", 5, 0);
  EXPECT_EQ(Call(BTNEXTKEY, "ignored", 0), Entry("K", 7));
}

TEST_F(NavigateTest, FindKeyAndRefWithoutDuplicatesIgnoresTheReference) {
  OpenIndex(4, 0);
  Add("K", 5);
  EXPECT_EQ(FindRef("K", 99, 0), Entry("K", 5));
  EXPECT_EQ(Status(), Ok());
  // Not found: nothing is delivered, but the search shortened the caller's key in place.
  EXPECT_EQ(FindRef("KLMNOP", 0, 0), Entry("KLMN", 0));
  EXPECT_EQ(Status(), Failed(ErrKeyRefNotFound));
}

TEST_F(NavigateTest, SearchKeyAndRefFallsBackToTheLastEntry) {
  OpenIndex(4, 0);
  Call(BTSEARCHKEYANDREF, "A", 0);
  EXPECT_EQ(Status(), Failed(ErrNoPrevKey)) << "empty index";
  AddRange(10, 10, 100);
  EXPECT_EQ(Call(BTSEARCHKEYANDREF, K(505), 0), Entry(K(510), 510));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Call(BTSEARCHKEYANDREF, K(500), 0), Entry(K(500), 500));
  EXPECT_EQ(Call(BTSEARCHKEYANDREF, "9999", 0), Entry(K(1000), 1000));
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Call(BTPREVKEY, K(1000), 1000), Entry(K(990), 990)) << "the cursor stands on it";
}

TEST_F(NavigateTest, KeyExistsLeavesTheCursorAndTestsExactPairs) {
  OpenIndex(4, 1);
  for (int n = 1; n <= 300; ++n) Add(K(n), n);
  Add(K(5), 500);
  BTCLEARKEY(fb_, 1);
  Entry e = Call(BTNEXTKEY, "", 0);
  ASSERT_EQ(e, Entry(K(1), 1));
  EXPECT_TRUE(BTKEYEXISTS(fb_, 1, 500, PString(K(5))));
  EXPECT_FALSE(BTKEYEXISTS(fb_, 1, 501, PString(K(5))));
  EXPECT_EQ(Status(), Ok()) << "an absent entry is no error";
  EXPECT_FALSE(BTKEYEXISTS(fb_, 1, 5, PString(K(5) + "X")));
  EXPECT_FALSE(BTKEYEXISTS(fb_, 2, 5, PString(K(5))));
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  // The cursor is untouched: the next step follows the first entry even given another one.
  EXPECT_EQ(Call(BTNEXTKEY, K(250), 250), Entry(K(2), 2));
}

TEST_F(NavigateTest, UsedKeysAndDeleteAllKeys) {
  OpenIndex(4, 0);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 0);
  AddRange(1, 1, 500);
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 500);
  EXPECT_EQ(BTUSEDKEYS(fb_, 3), 0);
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  const KestroSectionInfo before = Section();
  ASSERT_GT(before.slotCount, 3);

  BTDELETEALLKEYS(fb_, 1);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 0);
  const KestroSectionInfo s = Section();
  EXPECT_EQ(s.root, 0);
  EXPECT_EQ(s.slotCount, 0);
  EXPECT_EQ(s.firstFree, -1);
  EXPECT_EQ(s.freeCount, 0);
  EXPECT_TRUE(Sound());
  Call(BTNEXTKEY, "", 0);
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));

  const int64_t size = FileSize(IndexPath());
  Add(K(42), 42);
  EXPECT_EQ(Section().root, 1) << "the first page takes slot 1 again";
  BTCLOSEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(FileSize(IndexPath()), size) << "the file keeps its size";
  IndexReader disk(IndexPath(), {4});
  EXPECT_EQ(disk.Header(1).slotCount, 1);
  EXPECT_EQ(disk.Entries(1), std::vector<Entry>({{K(42), 42}}));
}

}  // namespace
}  // namespace kestro_test
