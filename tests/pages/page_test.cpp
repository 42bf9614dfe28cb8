// Packing a page to the slot image of a key length and spreading it back, in place.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "pages/page.h"

namespace {

using kestro::internal::ItemSize;
using kestro::internal::Page;

// A page on the heap (so an overrun past the record is caught) filled with noise and the count.
std::unique_ptr<Page> NoisyPage(int16_t itemCount, unsigned seed) {
  auto page = std::make_unique<Page>();
  std::mt19937 noise(seed);
  for (uint8_t& byte : page->Bytes) byte = static_cast<uint8_t>(noise());
  page->SetItemCount(itemCount);
  return page;
}

TEST(PackPage, LaysItemsOutAtTheSlotItemSize) {
  for (int16_t keyLength : {1, 10, 20, 49}) {
    SCOPED_TRACE(keyLength);
    auto page = NoisyPage(62, keyLength);
    const Page before = *page;
    kestro::internal::PackPage(*page, keyLength);
    const int s = ItemSize(keyLength);
    EXPECT_EQ(0, std::memcmp(page->Bytes, before.Bytes, kestro::internal::kPageHeadSize + s));
    for (int i = 2; i <= 62; ++i)
      ASSERT_EQ(0, std::memcmp(page->Bytes + 10 + (i - 1) * s, before.ItemBytes(i), s)) << i;
  }
}

TEST(PackPage, UnpackRestoresTheSignificantBytesOfEveryItem) {
  struct Case {
    int16_t keyLength;
    int16_t itemCount;
  };
  const Case cases[] = {{1, 62}, {1, 2}, {10, 31}, {20, 62}, {49, 62}, {50, 62}, {7, 1}, {7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.keyLength << ", items " << c.itemCount);
    auto page = NoisyPage(c.itemCount, 1000 + c.keyLength);
    const Page before = *page;
    kestro::internal::PackPage(*page, c.keyLength);
    kestro::internal::UnpackPage(*page, c.keyLength);
    EXPECT_EQ(0, std::memcmp(page->Bytes, before.Bytes, kestro::internal::kPageHeadSize));
    for (int i = 1; i <= c.itemCount; ++i)
      ASSERT_EQ(0, std::memcmp(page->ItemBytes(i), before.ItemBytes(i), ItemSize(c.keyLength)))
          << "item " << i;
  }
}

TEST(PackPage, KeyLength50ImagesAreIdentical) {
  auto page = NoisyPage(62, 50);
  const Page before = *page;
  kestro::internal::PackPage(*page, 50);
  EXPECT_EQ(0, std::memcmp(page->Bytes, before.Bytes, kestro::internal::kPageBytes));
  kestro::internal::UnpackPage(*page, 50);
  EXPECT_EQ(0, std::memcmp(page->Bytes, before.Bytes, kestro::internal::kPageBytes));
  EXPECT_EQ(kestro::internal::SlotSizeFor(50), 3916);
  EXPECT_EQ(kestro::internal::SlotSizeFor(1), 878);
}

TEST(PackPage, UnpackSpreadsASlotImage) {
  // Three items of key length 3 written as a slot holds them.
  auto page = std::make_unique<Page>();
  std::memset(page->Bytes, 0, sizeof page->Bytes);
  page->SetItemCount(3);
  for (int i = 1; i <= 3; ++i) {
    uint8_t* item = page->Bytes + 10 + (i - 1) * ItemSize(3);
    kestro::internal::StoreInt32(item, 100 + i);
    kestro::internal::StoreInt32(item + 4, 200 + i);
    kestro::internal::StoreInt32(item + 8, 300 + i);
    item[12] = 3;
    std::memcpy(item + 13, i == 1 ? "abc" : i == 2 ? "def" : "ghi", 3);
  }
  kestro::internal::UnpackPage(*page, 3);
  const char* keys[] = {"abc", "def", "ghi"};
  for (int i = 1; i <= 3; ++i) {
    auto item = page->Item(i);
    EXPECT_EQ(item.DataRef(), 100 + i);
    EXPECT_EQ(item.Child(), 200 + i);
    EXPECT_EQ(item.SubtreeCount(), 300 + i);
    EXPECT_EQ(item.KeyLength(), 3);
    EXPECT_EQ(0, std::memcmp(item.Key() + 1, keys[i - 1], 3));
  }
}

// A damaged count never moves bytes outside the page record: below 0 nothing moves, above 62
// at most the 62 items of a page move.
TEST(PackPage, CountOutsideTheRangeStaysInsideThePage) {
  for (int16_t count : {-1, -32768}) {
    SCOPED_TRACE(count);
    auto page = NoisyPage(count, 7);
    const Page before = *page;
    kestro::internal::UnpackPage(*page, 1);
    kestro::internal::PackPage(*page, 1);
    EXPECT_EQ(0, std::memcmp(page->Bytes, before.Bytes, kestro::internal::kPageBytes));
  }
  for (int16_t count : {63, 32767}) {
    SCOPED_TRACE(count);
    auto damaged = NoisyPage(count, 9);
    auto full = std::make_unique<Page>(*damaged);
    full->SetItemCount(62);
    kestro::internal::UnpackPage(*damaged, 1);
    kestro::internal::UnpackPage(*full, 1);
    EXPECT_EQ(0,
              std::memcmp(damaged->Bytes + 2, full->Bytes + 2, kestro::internal::kPageBytes - 2));
  }
}

}  // namespace
