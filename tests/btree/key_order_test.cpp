// The entry order: unsigned bytes, then length, then (with duplicates) the data reference with a
// wrapping difference; and the search by halving in one page, with and without the digest of
// its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "btree/key_order.h"

namespace kestro::internal {
namespace {

Key Make(const std::string& text) { return Key::From(std::string_view(text)); }

struct OrderCase {
  std::string a, b;
  int32_t refA, refB;
  bool useRefs;
  int expected;
};

TEST(KeyOrder, CompareKeysFollowsBytesLengthThenReference) {
  const OrderCase cases[] = {
      {"AB", "ABC", 0, 0, false, -1},
      {"ABC", "B", 0, 0, false, -1},
      {"Z", "a", 0, 0, false, -1},  // 90 before 97: no case folding
      {"\xE9"
       "A",
       "zzzz", 0, 0, false, 1},              // byte 233 after every ASCII byte
      {"\x80", "\x7F\xFF", 0, 0, false, 1},  // unsigned bytes
      {"", "A", 0, 0, false, -1},            // the empty key first
      {"", "", 5, 9, false, 0},
      {"K", "K", 7, 3, false, 0},  // without duplicates the key alone decides
      {"K", "K", 7, 3, true, 1},
      {"K", "K", 3, 7, true, -1},
      {"K", "K", -4, -4, true, 0},
      {"K", "K", -1, 1, true, -1},
      {"K", "K", INT32_MIN, 1, true, 1},    // the difference wraps to INT32_MAX
      {"K", "K", INT32_MAX, -1, true, -1},  // and to INT32_MIN
      {"KA", "K", 1, 9, true, 1},           // the reference only breaks ties
  };
  for (const OrderCase& c : cases) {
    const Key a = Make(c.a);
    const Key b = Make(c.b);
    EXPECT_EQ(CompareKeys(a, &b.Length, c.refA, c.refB, c.useRefs), c.expected)
        << "'" << c.a << "' " << c.refA << " vs '" << c.b << "' " << c.refB;
  }
}

TEST(KeyOrder, TruncateKeyShortensOnlyLongerKeys) {
  Key key = Make("ABCDEF");
  TruncateKey(key, 10);
  EXPECT_EQ(key.View(), "ABCDEF");
  TruncateKey(key, 4);
  EXPECT_EQ(key.View(), "ABCD");
  EXPECT_EQ(key.Bytes[4], 'E') << "the bytes themselves are left alone";
}

TEST(KeyOrder, SearchPageCountsTheItemsBefore) {
  PageImage image{};
  const Page page(image, ItemSize(3));
  const char* keys[] = {"B", "D", "F", "H"};
  page.SetItemCount(4);
  for (int i = 1; i <= 4; ++i) {
    ItemView item = page.Item(i);
    item.SetDataRef(i * 10);
    item.Key()[0] = 1;
    item.Key()[1] = static_cast<uint8_t>(keys[i - 1][0]);
  }
  struct Case {
    const char* key;
    bool found;
    int at;  // M when found, else R
  };
  const Case cases[] = {{"A", false, 0}, {"B", true, 1}, {"C", false, 1}, {"F", true, 3},
                        {"G", false, 3}, {"H", true, 4}, {"Z", false, 4}, {"", false, 0}};
  for (const Case& c : cases) {
    const PageSearch s = SearchPage(page, Make(c.key), 0, false);
    EXPECT_EQ(s.Found, c.found) << c.key;
    EXPECT_EQ(c.found ? s.M : s.R, c.at) << c.key;
  }
  // With duplicates only the exact reference matches; a smaller one sorts before the item.
  EXPECT_TRUE(SearchPage(page, Make("D"), 20, true).Found);
  const PageSearch before = SearchPage(page, Make("D"), 19, true);
  EXPECT_FALSE(before.Found);
  EXPECT_EQ(before.R, 1);
  const PageSearch after = SearchPage(page, Make("D"), 21, true);
  EXPECT_FALSE(after.Found);
  EXPECT_EQ(after.R, 2);

  page.SetItemCount(0);
  EXPECT_EQ(SearchPage(page, Make("A"), 0, false).R, 0);
}

// A page of the given key length filled with entries in order, and a digest beside it.
class DigestedPage {
 public:
  explicit DigestedPage(int keyLength) : page_(image_.Bytes, ItemSize(keyLength), &digest_) {}
  // With `firstChild` above 0 the page is an inner page: pointer j leads to firstChild + j.
  void Fill(std::vector<std::pair<std::string, int32_t>> entries, int32_t firstChild = 0) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const Key keyB = Make(b.first);
      return CompareKeys(Make(a.first), &keyB.Length, a.second, b.second, true) < 0;
    });
    for (size_t i = 0; i < entries.size(); ++i) {
      const Key key = Make(entries[i].first);
      ItemView item = page_.Item(int(i) + 1);
      std::memcpy(item.Key(), &key.Length, size_t(key.Length) + 1);
      item.SetDataRef(entries[i].second);
      item.SetChild(firstChild == 0 ? 0 : firstChild + int32_t(i) + 1);
    }
    page_.SetChild0(firstChild);
    page_.SetItemCount(static_cast<int16_t>(entries.size()));
  }
  // The page as the pool has it, and the same bytes with no digest.
  Page Digested() const { return page_; }
  Page Plain() const { return Page(page_.Bytes(), page_.ItemSize()); }
  const KeyDigest& Digest() const { return digest_; }

 private:
  PageImage image_{};
  KeyDigest digest_{};
  Page page_;
};

void ExpectSameSearch(const DigestedPage& page, const Key& key, int32_t ref, bool refs) {
  const PageSearch plain = SearchPage(page.Plain(), key, ref, refs);
  const PageSearch digested = SearchPage(page.Digested(), key, ref, refs);
  ASSERT_EQ(digested.Found, plain.Found) << key.View() << " " << ref;
  ASSERT_EQ(digested.M, plain.M) << key.View() << " " << ref;
  ASSERT_EQ(digested.R, plain.R) << key.View() << " " << ref;
}

// Every pointer's child and every item's data reference, as the descent takes them, are the
// page's own.
void ExpectSameLinks(const DigestedPage& page) {
  const Page plain = page.Plain();
  const Page digested = page.Digested();
  for (int j = 0; j <= plain.ItemCount(); ++j)
    ASSERT_EQ(digested.PointerChild(j), plain.PointerChild(j)) << "pointer " << j;
  for (int i = 1; i <= plain.ItemCount(); ++i)
    ASSERT_EQ(digested.ItemDataRef(i), plain.ItemDataRef(i)) << "item " << i;
}

// Keys that share long runs of bytes, end inside the digest's four bytes, hold zero bytes (which
// the digest also pads with) or differ only in length, with and without duplicates; keys of one
// length that lie whole in the digest (searched without reading an item), with references that
// wrap; leaves and inner pages.
TEST(KeyDigest, SearchesFindWhatTheSearchByHalvingFinds) {
  struct Case {
    const char* what;
    int keyLength;
    std::string stem;  // every key starts with it
    int spread;        // key bytes after the stem: 0..spread of them
    bool duplicates;
    bool fixed = false;     // every key has exactly `spread` bytes after the stem
    bool inner = false;     // the page has children
    bool wideRefs = false;  // references across the whole 32-bit range
  };
  const Case cases[] = {
      {"decimal keys with a long shared run", 20, "00000000000000", 6, false},
      {"short keys of every length", 6, "", 3, false},
      {"keys ending inside the prefix", 10, "AB", 4, true},
      {"the longest keys, nothing shared", 50, "", 50, false},
      {"one shared byte, duplicates", 8, "K", 2, true},
      {"keys of one length whole in the digest", 20, "0000000000000000", 4, false, true},
      {"whole keys, duplicates with wrapping references", 6, "AB", 4, true, true, false, true},
      {"whole keys one byte too long for the digest", 7, "AB", 5, false, true},
      {"an inner page of whole keys", 20, "0000000000000000", 4, false, true, true},
      {"an inner page, duplicates", 8, "K", 3, true, true, true, true},
      {"an inner page of keys of every length", 12, "Q", 6, false, false, true},
  };
  const int32_t wideRefs[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  std::mt19937 random(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char alphabet[] = {'\0', '\x01', '0', '1', 'A', '\xff'};
    auto randomKey = [&]() {
      std::string key = c.stem.substr(0, std::min<size_t>(c.stem.size(), c.keyLength));
      const int extra = c.fixed ? c.spread : int(random() % (c.spread + 1));
      for (int i = 0; i < extra && int(key.size()) < c.keyLength; ++i)
        key += alphabet[random() % sizeof alphabet];
      return key;
    };
    for (int round = 0; round < 40; ++round) {
      DigestedPage page(c.keyLength);
      std::vector<std::pair<std::string, int32_t>> entries;
      const int count = 1 + int(random() % kMaxItems);
      auto randomRef = [&]() {
        if (!c.duplicates) return int32_t(0);
        return c.wideRefs ? wideRefs[random() % std::size(wideRefs)] : int32_t(random() % 5);
      };
      while (int(entries.size()) < count) {
        std::pair<std::string, int32_t> e{randomKey(), randomRef()};
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
      }
      page.Fill(entries, c.inner ? 1000 : 0);
      // The first two searches build nothing (a deletion searches its leaf twice before it
      // changes it); the third builds the digest and uses it.
      SearchPage(page.Digested(), Make(entries[0].first), 0, c.duplicates);
      EXPECT_EQ(page.Digest().State, KeyDigest::kSeenOnce);
      SearchPage(page.Digested(), Make(entries[0].first), 0, c.duplicates);
      EXPECT_EQ(page.Digest().State, KeyDigest::kSeenTwice);
      for (int probe = 0; probe < 60; ++probe) {
        const bool existing = probe % 2 == 0;
        const auto& e = entries[random() % entries.size()];
        const std::string key = existing ? e.first : randomKey();
        const int32_t ref = existing ? e.second : randomRef();
        ExpectSameSearch(page, Make(key), ref, c.duplicates);
        ASSERT_EQ(page.Digest().State, KeyDigest::kValid);
      }
      ExpectSameLinks(page);
      ASSERT_EQ(page.Digest().Leaf, !c.inner);
    }
  }
}

// Changing the keys, the item count, a data reference or a child through the page makes the
// digest stale, so the next searches and steps down see the page as it is now.
TEST(KeyDigest, AChangedPageIsSearchedAsItIsNow) {
  DigestedPage page(4);
  page.Fill({{"AAAA", 0}, {"AAAB", 0}, {"AAAC", 0}, {"AAAD", 0}});
  const Page p = page.Digested();
  auto settle = [&] {  // three searches: the digest is valid again
    for (int i = 0; i < 3; ++i) SearchPage(p, Make("AAAB"), 0, false);
    ASSERT_EQ(page.Digest().State, KeyDigest::kValid);
  };
  struct Change {
    const char* what;
    void (*apply)(const Page&);
    const char* key;  // found after the change
    bool found;
  };
  const Change changes[] = {
      {"an item copied in", [](const Page& q) { q.CopyItemFrom(2, q.ItemBytes(4)); }, "AAAB",
       false},
      {"items moved", [](const Page& q) { q.MoveItems(1, 2, 3); }, "AAAD", true},
      {"the count lowered", [](const Page& q) { q.SetItemCount(1); }, "AAAC", false},
      {"a child set", [](const Page& q) { q.Item(2).SetChild(77); }, "AAAB", true},
      {"the first child set", [](const Page& q) { q.SetChild0(78); }, "AAAB", true},
      {"a data reference set", [](const Page& q) { q.Item(3).SetDataRef(79); }, "AAAC", true},
      {"a key rewritten", [](const Page& q) { q.Item(2).Key()[4] = 'Z'; }, "AAAB", false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    page.Fill({{"AAAA", 0}, {"AAAB", 0}, {"AAAC", 0}, {"AAAD", 0}});
    settle();
    c.apply(p);
    EXPECT_EQ(page.Digest().State, KeyDigest::kStale);
    for (int i = 0; i < 3; ++i) {
      ExpectSameSearch(page, Make(c.key), 0, false);
      EXPECT_EQ(SearchPage(p, Make(c.key), 0, false).Found, c.found);
      ExpectSameLinks(page);
    }
  }
}

}  // namespace
}  // namespace kestro::internal
