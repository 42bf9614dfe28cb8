// The entry order: unsigned bytes, then length, then (with duplicates) the data reference with a
// wrapping difference; and the search by halving in one page.
#include <gtest/gtest.h>

#include <climits>
#include <string>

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

}  // namespace
}  // namespace kestro::internal
