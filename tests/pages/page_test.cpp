// A page in memory is its slot image: items at the index's item size, moved and copied whole,
// and written as the head and the items in use.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "pages/page.h"
#include "support/bytes.h"

namespace {

using kestro::internal::ItemSize;
using kestro::internal::Page;
using kestro::internal::PageRoomFor;

// Noise in exactly the room of a page of the key length, on the heap, so that the sanitizer
// catches a move or a copy that leaves it.
std::vector<uint8_t> NoisyRoom(int keyLength, unsigned seed) {
  std::vector<uint8_t> room(static_cast<size_t>(PageRoomFor(keyLength)));
  std::mt19937 noise(seed);
  for (uint8_t& byte : room) byte = static_cast<uint8_t>(noise());
  return room;
}

constexpr int kKeyLengths[] = {1, 10, 20, 49, 50};

TEST(Page, FieldsLieWhereTheSlotHasThem) {
  for (int keyLength : kKeyLengths) {
    SCOPED_TRACE(keyLength);
    std::vector<uint8_t> room = NoisyRoom(keyLength, 1);
    const Page page(room.data(), ItemSize(keyLength));
    page.SetItemCount(62);
    page.SetChild0(0x01020304);
    page.Item(62).SetDataRef(0x0A0B0C0D);
    page.Item(62).SetSubtreeCount(7);
    const size_t s = static_cast<size_t>(ItemSize(keyLength));
    EXPECT_EQ(kestro_test::Load16(room.data()), 62);
    EXPECT_EQ(kestro_test::Load32(room.data() + 2), 0x01020304);
    EXPECT_EQ(kestro_test::Load32(room.data() + 10 + 61 * s), 0x0A0B0C0D);
    EXPECT_EQ(kestro_test::Load32(room.data() + 10 + 61 * s + 8), 7);
    EXPECT_EQ(page.Item(62).Key(), room.data() + 10 + 61 * s + 12);
    // A key area read as the longest key stays inside the room.
    EXPECT_EQ(page.Item(62).Key() + 1 + kestro::internal::kMaxKeyLength, room.data() + room.size());
  }
}

TEST(Page, MovesAndCopiesTouchWholeItemsOnly) {
  for (int keyLength : kKeyLengths) {
    SCOPED_TRACE(keyLength);
    const int s = ItemSize(keyLength);
    std::vector<uint8_t> room = NoisyRoom(keyLength, 2);
    const std::vector<uint8_t> before = room;
    const Page page(room.data(), s);
    page.MoveItems(3, 2, 5);  // items 2..6 to 3..7, overlapping
    for (int i = 3; i <= 7; ++i)
      ASSERT_EQ(0, std::memcmp(page.ItemBytes(i), before.data() + 10 + (i - 2) * s, s)) << i;
    EXPECT_EQ(0, std::memcmp(room.data(), before.data(), 10 + 2 * s)) << "head and items 1, 2";
    const size_t after = 10 + 7 * size_t(s);
    EXPECT_EQ(0, std::memcmp(room.data() + after, before.data() + after, room.size() - after));

    const kestro::internal::PageItem copy = page.CopyOfItem(62);
    ASSERT_EQ(0, std::memcmp(copy.Bytes, page.ItemBytes(62), s));
    for (int b = s; b < kestro::internal::kMemoryItemSize; ++b) ASSERT_EQ(copy.Bytes[b], 0) << b;
    page.CopyItemFrom(1, copy.Bytes);
    EXPECT_EQ(0, std::memcmp(page.ItemBytes(1), page.ItemBytes(62), s));
    EXPECT_EQ(0, std::memcmp(page.ItemBytes(2), before.data() + 10 + s, s)) << "item 2 untouched";
  }
}

TEST(Page, UsedBytesAreTheHeadAndTheItemsInUseClamped) {
  struct Case {
    int16_t count;
    int items;
  };
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{62, 62}, Case{63, 62}, Case{-1, 0}, Case{32767, 62}}) {
    SCOPED_TRACE(c.count);
    std::vector<uint8_t> room = NoisyRoom(20, 3);
    const Page page(room.data(), ItemSize(20));
    page.SetItemCount(c.count);
    EXPECT_EQ(page.UsedBytes(), 10 + c.items * 33);
  }
}

}  // namespace
