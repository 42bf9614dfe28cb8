// Packing and unpacking of a page image in place. In memory every item takes the room of a
// 50-byte key (63 bytes); in a slot of key length L it takes L + 13 bytes, so the items move
// towards the head when packed and away from it when unpacked.
#include "pages/page.h"

namespace kestro::internal {
namespace {

// The items that may be moved: a count outside 0..62 (a damaged slot, or a page that was never
// filled in) never moves bytes beyond the page record.
int MovableItems(const Page& page) {
  const int count = page.ItemCount();
  if (count < 0) return 0;
  return count > kMaxItems ? kMaxItems : count;
}

uint8_t* PackedItem(Page& page, int i, int itemSize) {
  return page.Bytes + kPageHeadSize + (i - 1) * itemSize;
}

}  // namespace

void PackPage(Page& page, int16_t keyLength) {
  const int size = ItemSize(keyLength);
  const int count = MovableItems(page);
  // Ascending: each destination lies at or before its source.
  for (int i = 2; i <= count; ++i) std::memmove(PackedItem(page, i, size), page.ItemBytes(i), size);
}

void UnpackPage(Page& page, int16_t keyLength) {
  const int size = ItemSize(keyLength);
  const int count = MovableItems(page);
  // Descending: each destination lies at or after its source.
  for (int i = count; i >= 2; --i) std::memmove(page.ItemBytes(i), PackedItem(page, i, size), size);
}

}  // namespace kestro::internal
