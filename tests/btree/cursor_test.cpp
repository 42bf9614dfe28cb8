// The exact and at-or-after lookups and the cursor they leave: empty indexes, shortened keys,
// duplicates, absent keys in both kinds of index, the end of the index, key numbers out of range,
// and a page read that fails during a descent.
#include <gtest/gtest.h>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

class CursorTest : public OneIndexTest {
 protected:
  Entry Next() {
    KeyBuffer key;
    int32_t ref = -1;
    BTNEXTKEY(fb_, 1, &ref, key.get());
    return {key.str(), ref};
  }
  Entry Prev() {
    KeyBuffer key;
    int32_t ref = -1;
    BTPREVKEY(fb_, 1, &ref, key.get());
    return {key.str(), ref};
  }
  int32_t Find(const std::string& key, int32_t ref = 0) {
    BTFINDKEY(fb_, 1, &ref, PString(key));
    return ref;
  }
};

TEST_F(CursorTest, EmptyIndexAnswersWithTheEndCodes) {
  OpenIndex(8, 0);
  int32_t ref = 77;
  BTFINDKEY(fb_, 1, &ref, PString("A"));
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
  EXPECT_EQ(ref, 0);
  KeyBuffer key("A");
  BTSEARCHKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Failed(ErrNoKeyAtOrAfter));
  EXPECT_EQ(BTERRORCLASS(), ErrorClassKeyResult);
  Next();  // the cursor is valid and outside
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  Prev();
  EXPECT_EQ(Status(), Failed(ErrNoPrevKey));
}

TEST_F(CursorTest, LookupsShortenTheKeyFirst) {
  OpenIndex(4, 0);
  Add("ABCD", 1);
  Add("ABCE", 2);
  EXPECT_EQ(Find("ABCDEF"), 1);
  EXPECT_EQ(Status(), Ok());
  KeyBuffer key("ABCDEF");
  int32_t ref = 0;
  BTSEARCHKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), "ABCD");
  EXPECT_EQ(ref, 1);
  EXPECT_FALSE(BTKEYEXISTS(fb_, 1, 1, PString("ABCDEF")));  // its own descent keeps the length
  EXPECT_EQ(Status(), Ok());
  EXPECT_TRUE(BTKEYEXISTS(fb_, 1, 1, PString("ABCD")));
}

TEST_F(CursorTest, SixtyByteKeyIsCutToFiftyThenToTheKeyLength) {
  OpenIndex(50, 0);
  Add(std::string(50, 'q'), 8);
  EXPECT_EQ(Find(std::string(60, 'q')), 8);
  EXPECT_EQ(Status(), Ok());
}

TEST_F(CursorTest, SearchKeyDeliversTheFirstKeyAtOrAfter) {
  OpenIndex(8, 0);
  Add("ABC", 1);
  Add("B", 2);
  Add("\xE9"
      "A",
      3);
  Add("zz", 4);
  struct Case {
    std::string given;
    StatusValue status;
    std::string key;
    int32_t ref;
  };
  const Case cases[] = {
      {"AB", Ok(), "ABC", 1},
      {"", Ok(), "ABC", 1},
      {"B", Ok(), "B", 2},
      {"BA", Ok(), "zz", 4},
      {"zzz", Ok(),
       "\xE9"
       "A",
       3},  // byte 233 after all ASCII
      {"\xEA", Failed(ErrNoKeyAtOrAfter), "\xEA", 0},
  };
  for (const Case& c : cases) {
    KeyBuffer key(c.given);
    int32_t ref = 99;
    BTSEARCHKEY(fb_, 1, &ref, key.get());
    EXPECT_EQ(Status(), c.status) << c.given;
    EXPECT_EQ(key.str(), c.key) << c.given;
    EXPECT_EQ(ref, c.ref) << c.given;
  }
  // After the last miss the cursor is outside: the next entry is the first, the previous the last.
  EXPECT_EQ(Next(), Entry("ABC", 1));
  KeyBuffer key("\xEA");
  int32_t ref = 0;
  BTSEARCHKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Prev(), Entry("\xE9"
                          "A",
                          3));
}

TEST_F(CursorTest, FindKeyWithDuplicatesDeliversTheLowestReference) {
  OpenIndex(4, 1);
  Add("K", 7);
  Add("K", 3);
  Add("K", 9);
  Add("L", 4);
  EXPECT_EQ(Find("K", 55), 3);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Next(), Entry("K", 7));
  EXPECT_EQ(Next(), Entry("K", 9));
  EXPECT_EQ(Next(), Entry("L", 4));
}

TEST_F(CursorTest, AbsentKeyLeavesTheCursorByIndexKind) {
  for (int duplicates : {0, 1}) {
    SCOPED_TRACE(duplicates);
    OpenIndex(4, duplicates);
    Add("J", 1);
    Add("L", 4);
    Add("M", 5);
    const int32_t ref = Find("K", 99);
    EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
    if (duplicates == 0) {
      EXPECT_EQ(ref, 0);  // on the predecessor
      EXPECT_EQ(Next(), Entry("L", 4));
    } else {
      EXPECT_EQ(ref, 4);  // on the first entry after the key's place
      EXPECT_EQ(Next(), Entry("M", 5));
    }
    EXPECT_EQ(Find("N"), 0);
    EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
    BTDISPOSEFILEBLOCK(&fb_);
  }
}

TEST_F(CursorTest, FindKeyIgnoresTheGivenReferenceWithoutDuplicates) {
  OpenIndex(4, 0);
  Add("K", 5);
  EXPECT_EQ(Find("K", 99), 5);
  EXPECT_EQ(Status(), Ok());
}

TEST_F(CursorTest, StepsWrapAroundThroughTheOutside) {
  OpenIndex(4, 0);
  AddRange(1, 1, 200);  // two levels: the root's entries stand in an inner page
  BTCLEARKEY(fb_, 1);
  EXPECT_EQ(Prev(), Entry(K(200), 200));
  Next();
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
  EXPECT_EQ(Next(), Entry(K(1), 1));
  Prev();
  EXPECT_EQ(Status(), Failed(ErrNoPrevKey));
  EXPECT_EQ(Prev(), Entry(K(200), 200));
  // From an entry that stands in an inner page, the step goes down the subtree to its right.
  const KestroPageInfo root = Page(Section().root);
  ASSERT_GE(root.itemCount, 1);
  const std::string inner = ItemKey(root.items[0]);
  Find(inner);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Next().first, K(std::stoi(inner) + 1));
  Find(inner);
  EXPECT_EQ(Prev().first, K(std::stoi(inner) - 1));
}

TEST_F(CursorTest, KeyNumberOutOfRangeTouchesNothing) {
  OpenIndex(4, 0);
  Add(K(5), 5);
  Find(K(5));
  for (int16_t keyNumber : {0, 2, -1}) {
    int32_t ref = 3;
    BTFINDKEY(fb_, keyNumber, &ref, PString(K(5)));
    EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
    EXPECT_EQ(ref, 3);
    KeyBuffer key(K(1));
    BTSEARCHKEY(fb_, keyNumber, &ref, key.get());
    EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  }
  Next();  // the cursor still stands on 0005, the last entry
  EXPECT_EQ(Status(), Failed(ErrNoNextKey));
}

TEST_F(CursorTest, FailedPageReadKeepsItsCodeAndInvalidatesTheCursor) {
  OpenIndex(4, 0);
  AddRange(1, 1, 100);
  Reopen();                            // no page in the ring
  KestroFailDos(KestroDosRead, 1, 5);  // the leaf under the root
  int32_t ref = 0;
  BTFINDKEY(fb_, 1, &ref, PString(K(7)));
  EXPECT_FALSE(BTOK());
  EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure) << "not rewritten to a key answer";
  KestroResetFaults();
  // The next step finds its place again from the entry it is given.
  KeyBuffer key(K(7));
  ref = 7;
  BTNEXTKEY(fb_, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), K(8));
}

}  // namespace
}  // namespace kestro_test
