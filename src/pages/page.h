// A B-tree page as it lives in memory: the byte image of a page with a key length of 50, read and
// written through explicit little-endian accessors. A slot of the index file holds the same image
// packed to the index's key length; PackPage and UnpackPage convert in place.
//
// Image: ItemCount (int16) at 0, Child0 (int32) at 2, Child0Count (int32) at 6, then item i at
// 10 + (i - 1) * (L + 13): DataRef, Child, SubtreeCount (int32 each), key length byte, L key bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace kestro {

constexpr int kMaxItems = 62;
constexpr int kMinItems = 31;  // every page but the root holds 31..62 items
constexpr int kMaxKeyLength = 50;
constexpr int kPageHeadSize = 10;
constexpr int kItemFixedSize = 13;  // DataRef, Child, SubtreeCount, key length byte
constexpr int kMemoryItemSize = kMaxKeyLength + kItemFixedSize;
constexpr int kPageBytes = kPageHeadSize + kMaxItems * kMemoryItemSize;  // 3916

// Bytes of one item on disk and of a page slot, for key length L (1..50).
constexpr int ItemSize(int keyLength) { return keyLength + kItemFixedSize; }
constexpr int SlotSizeFor(int keyLength) { return kMaxItems * ItemSize(keyLength) + kPageHeadSize; }

inline int32_t LoadInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24);
}
inline void StoreInt32(uint8_t* p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline int16_t LoadInt16(const uint8_t* p) {
  return static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}
inline void StoreInt16(uint8_t* p, int16_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// One item of a page in the memory layout; a view onto the page's bytes.
class ItemView {
 public:
  explicit ItemView(uint8_t* bytes) : p_(bytes) {}
  int32_t DataRef() const { return LoadInt32(p_ + 0); }
  int32_t Child() const { return LoadInt32(p_ + 4); }
  int32_t SubtreeCount() const { return LoadInt32(p_ + 8); }
  void SetDataRef(int32_t v) { StoreInt32(p_ + 0, v); }
  void SetChild(int32_t v) { StoreInt32(p_ + 4, v); }
  void SetSubtreeCount(int32_t v) { StoreInt32(p_ + 8, v); }
  // The key as a length-prefixed string: length byte, then up to 50 bytes.
  const uint8_t* Key() const { return p_ + 12; }
  uint8_t* Key() { return p_ + 12; }
  uint8_t KeyLength() const { return p_[12]; }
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

  int16_t ItemCount() const { return LoadInt16(Bytes + 0); }
  int32_t Child0() const { return LoadInt32(Bytes + 2); }
  int32_t Child0Count() const { return LoadInt32(Bytes + 6); }
  void SetItemCount(int16_t v) { StoreInt16(Bytes + 0, v); }
  void SetChild0(int32_t v) { StoreInt32(Bytes + 2, v); }
  void SetChild0Count(int32_t v) { StoreInt32(Bytes + 6, v); }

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

}  // namespace kestro
