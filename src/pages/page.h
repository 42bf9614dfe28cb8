// A B-tree page as it lives in memory: the byte image of a page with a key length of 50, read and
// written through explicit little-endian accessors. A slot of the index file holds the same image
// packed to the index's key length L; PackPage and UnpackPage convert in place.
//
// Page image (a slot of 62 x L + 816 bytes; in memory L is 50 for every index):
//   OFFSET               SIZE    FIELD
//   0                    2       ItemCount     items in use, 0..62
//   2                    4       Child0        page left of item 1, 0 in a leaf
//   6                    4       Child0Count   entries below Child0
//   10 + (i - 1) x s     s       item i (1..62), s = L + 13 on disk, 63 in memory:
//     +0                 4         DataRef       the entry's data reference
//     +4                 4         Child         page right of the item, 0 in a leaf
//     +8                 4         SubtreeCount  the item itself and the entries below Child
//     +12                1         key length    0..L
//     +13                L         key bytes     those past the key length are not compared
// Only the head and the items in use are written; the rest of a slot is not looked at.
#pragma once

#include <cstdint>
#include <cstring>

#include "fileblock/geometry.h"
#include "fileblock/little_endian.h"

namespace kestro::internal {

// Offsets within the page head and within an item, as in the table above.
constexpr int kPageItemCount = 0;
constexpr int kPageChild0 = 2;
constexpr int kPageChild0Count = 6;
constexpr int kItemDataRef = 0;
constexpr int kItemChild = 4;
constexpr int kItemSubtreeCount = 8;
constexpr int kItemKey = 12;  // the key as a length-prefixed string

constexpr int kMemoryItemSize = kMaxKeyLength + kItemFixedSize;
constexpr int kPageBytes = kPageHeadSize + kMaxItems * kMemoryItemSize;  // 3916
static_assert(kItemKey + 1 == kItemFixedSize && kPageBytes == SlotSizeFor(kMaxKeyLength));

// One item of a page in the memory layout; a view onto the page's bytes.
class ItemView {
 public:
  explicit ItemView(uint8_t* bytes) : p_(bytes) {}
  int32_t DataRef() const { return LoadInt32(p_ + kItemDataRef); }
  int32_t Child() const { return LoadInt32(p_ + kItemChild); }
  int32_t SubtreeCount() const { return LoadInt32(p_ + kItemSubtreeCount); }
  void SetDataRef(int32_t v) { StoreInt32(p_ + kItemDataRef, v); }
  void SetChild(int32_t v) { StoreInt32(p_ + kItemChild, v); }
  void SetSubtreeCount(int32_t v) { StoreInt32(p_ + kItemSubtreeCount, v); }
  // The key as a length-prefixed string: length byte, then up to 50 bytes.
  const uint8_t* Key() const { return p_ + kItemKey; }
  uint8_t* Key() { return p_ + kItemKey; }
  uint8_t KeyLength() const { return p_[kItemKey]; }
  uint8_t* Bytes() { return p_; }

 private:
  uint8_t* p_;
};

// A value copy of one item (the pending item of an insertion, a separator on its way down).
struct PageItem {
  uint8_t Bytes[kMemoryItemSize] = {};
  ItemView View() { return ItemView(Bytes); }
};

struct Page {
  alignas(8) uint8_t Bytes[kPageBytes];

  int16_t ItemCount() const { return LoadInt16(Bytes + kPageItemCount); }
  int32_t Child0() const { return LoadInt32(Bytes + kPageChild0); }
  int32_t Child0Count() const { return LoadInt32(Bytes + kPageChild0Count); }
  void SetItemCount(int16_t v) { StoreInt16(Bytes + kPageItemCount, v); }
  void SetChild0(int32_t v) { StoreInt32(Bytes + kPageChild0, v); }
  void SetChild0Count(int32_t v) { StoreInt32(Bytes + kPageChild0Count, v); }

  // Items are numbered 1..62.
  uint8_t* ItemBytes(int i) { return Bytes + kPageHeadSize + (i - 1) * kMemoryItemSize; }
  const uint8_t* ItemBytes(int i) const {
    return Bytes + kPageHeadSize + (i - 1) * kMemoryItemSize;
  }
  ItemView Item(int i) { return ItemView(ItemBytes(i)); }
  ItemView Item(int i) const { return ItemView(const_cast<uint8_t*>(ItemBytes(i))); }

  // Pointer j: Child0 with Child0Count for j = 0, Items[j].Child with its SubtreeCount above.
  int32_t PointerChild(int j) const { return j == 0 ? Child0() : Item(j).Child(); }
  int32_t PointerCount(int j) const { return j == 0 ? Child0Count() : Item(j).SubtreeCount(); }
  void SetPointerCount(int j, int32_t v) {
    if (j == 0)
      SetChild0Count(v);
    else
      Item(j).SetSubtreeCount(v);
  }

  // Whole-item moves; the areas may overlap.
  void CopyItemFrom(int i, const uint8_t* item) {
    std::memmove(ItemBytes(i), item, kMemoryItemSize);
  }
  void MoveItems(int to, int from, int count) {
    if (count > 0) std::memmove(ItemBytes(to), ItemBytes(from), size_t(count) * kMemoryItemSize);
  }
};

// Convert between the memory layout and the packed slot image for key length L, in place.
void PackPage(Page& page, int16_t keyLength);
void UnpackPage(Page& page, int16_t keyLength);

}  // namespace kestro::internal
