// A B-tree page as it lives in memory: the slot image of the index file itself, items laid out at
// the index's item size L + 13, read and written in place through explicit little-endian
// accessors. A Page is a view (bytes and item size); PageImage is room for one page of any key
// length, for pages built or examined outside the pool.
//
// Page image (a slot of 62 x L + 816 bytes, L the index's key length):
//   OFFSET               SIZE    FIELD
//   0                    2       ItemCount     items in use, 0..62
//   2                    4       Child0        page left of item 1, 0 in a leaf
//   6                    4       Child0Count   entries below Child0
//   10 + (i - 1) x s     s       item i (1..62), s = L + 13:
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

// An item with the longest key: the room of a value copy of any item.
constexpr int kMemoryItemSize = kMaxKeyLength + kItemFixedSize;
constexpr int kPageBytes = SlotSizeFor(kMaxKeyLength);  // 3916, the largest slot
static_assert(kItemKey + 1 == kItemFixedSize);

// The memory a page of the given key length takes: its slot, with the last item's key area
// reaching 50 bytes, so that a key read under a damaged length byte (the comparison reads up to
// 50) stays inside the page's memory.
constexpr int PageRoomFor(int keyLength) {
  return kPageHeadSize + (kMaxItems - 1) * ItemSize(keyLength) + kMemoryItemSize;
}
static_assert(PageRoomFor(kMaxKeyLength) == kPageBytes && PageRoomFor(20) == 2086);

struct KeyDigest;
inline void MarkStale(KeyDigest* digest);

// One item of a page; a view onto its bytes. A change through it makes the digest of the page's
// keys stale, when the page has one.
class ItemView {
 public:
  explicit ItemView(uint8_t* bytes, KeyDigest* digest = nullptr) : p_(bytes), digest_(digest) {}
  int32_t DataRef() const { return LoadInt32(p_ + kItemDataRef); }
  int32_t Child() const { return LoadInt32(p_ + kItemChild); }
  int32_t SubtreeCount() const { return LoadInt32(p_ + kItemSubtreeCount); }
  void SetDataRef(int32_t v) {
    MarkStale(digest_);
    StoreInt32(p_ + kItemDataRef, v);
  }
  void SetChild(int32_t v) {
    MarkStale(digest_);
    StoreInt32(p_ + kItemChild, v);
  }
  void SetSubtreeCount(int32_t v) { StoreInt32(p_ + kItemSubtreeCount, v); }
  // The key as a length-prefixed string: length byte, then up to L bytes.
  const uint8_t* Key() const { return p_ + kItemKey; }
  uint8_t* Key() {
    MarkStale(digest_);
    return p_ + kItemKey;
  }
  uint8_t KeyLength() const { return p_[kItemKey]; }
  uint8_t* Bytes() {
    MarkStale(digest_);
    return p_;
  }

 private:
  uint8_t* p_;
  KeyDigest* digest_;
};

// A value copy of one item (the pending item of an insertion, a separator on its way down):
// room for the longest key, of which an index's pages take the first L + 13 bytes.
struct PageItem {
  uint8_t Bytes[kMemoryItemSize] = {};
  ItemView View() { return ItemView(Bytes); }
};

// Beside a page in the pool, a compact digest of its keys and links for the search by halving:
// the bytes every key of the page shares, and per item the four key bytes that follow them
// (big-endian, zeros past the key's end) next to the item's link, so that an inner level's
// search and its step down read the digest only. Built from the page on its third search after
// a change, so a page that changes at every visit (an insertion searches a leaf once, a deletion
// that finds its entry first searches it twice) never pays for one; any change of the page's
// keys, data references, children or item count through its Page view makes it stale.
struct DigestItem {
  uint32_t Prefix;
  int32_t Link;  // in a leaf the item's data reference, else its child
};
struct KeyDigest {
  enum : uint8_t { kStale = 0, kSeenOnce = 1, kSeenTwice = 2, kValid = 3 };
  uint8_t State;
  uint8_t Skip;   // bytes every key shares: Shared[0..Skip)
  int16_t Count;  // the items digested
  // Every item's key is WholeLength bytes long and its prefix holds all of it past Shared, so
  // a key of that length with an equal prefix is that item's key.
  bool Whole;
  uint8_t WholeLength;
  bool Leaf;       // Child0 and every item's child are 0
  int32_t Child0;  // as the page head holds it
  uint8_t Shared[kMaxKeyLength];
  DigestItem Items[kMaxItems];  // of item i at i - 1
};

inline void MarkStale(KeyDigest* digest) {
  if (digest != nullptr) digest->State = KeyDigest::kStale;
}

// Room for one page of any key length.
struct PageImage {
  alignas(8) uint8_t Bytes[kPageBytes];
};

// A page: its bytes and the item size of its index, and the digest of its keys when it is in the
// pool. Copying the view copies no page.
class Page {
 public:
  Page(uint8_t* bytes, int itemSize, KeyDigest* digest = nullptr)
      : bytes_(bytes), itemSize_(itemSize), digest_(digest) {}
  Page(PageImage& image, int itemSize) : Page(image.Bytes, itemSize) {}

  uint8_t* Bytes() const { return bytes_; }
  int ItemSize() const { return itemSize_; }
  KeyDigest* Digest() const { return digest_; }

  int16_t ItemCount() const { return LoadInt16(bytes_ + kPageItemCount); }
  int32_t Child0() const { return LoadInt32(bytes_ + kPageChild0); }
  int32_t Child0Count() const { return LoadInt32(bytes_ + kPageChild0Count); }
  void SetItemCount(int16_t v) const {
    KeysChanged();
    StoreInt16(bytes_ + kPageItemCount, v);
  }
  void SetChild0(int32_t v) const {
    KeysChanged();
    StoreInt32(bytes_ + kPageChild0, v);
  }
  void SetChild0Count(int32_t v) const { StoreInt32(bytes_ + kPageChild0Count, v); }

  // Items are numbered 1..62.
  uint8_t* ItemBytes(int i) const { return bytes_ + kPageHeadSize + (i - 1) * itemSize_; }
  ItemView Item(int i) const { return ItemView(ItemBytes(i), digest_); }

  // Pointer j: Child0 with Child0Count for j = 0, Items[j].Child with its SubtreeCount above.
  // The child comes from the digest while it is valid (it holds what the page holds), so that
  // the step down from an inner level reads no item.
  int32_t PointerChild(int j) const {
    if (const KeyDigest* d = ValidDigest(); d != nullptr && j >= 0 && j <= d->Count)
      return d->Leaf ? 0 : (j == 0 ? d->Child0 : d->Items[j - 1].Link);
    return j == 0 ? Child0() : Item(j).Child();
  }
  // Item i's data reference, from the digest of a leaf while it is valid.
  int32_t ItemDataRef(int i) const {
    if (const KeyDigest* d = ValidDigest(); d != nullptr && d->Leaf && i >= 1 && i <= d->Count)
      return d->Items[i - 1].Link;
    return Item(i).DataRef();
  }
  int32_t PointerCount(int j) const { return j == 0 ? Child0Count() : Item(j).SubtreeCount(); }
  void SetPointerCount(int j, int32_t v) const {
    if (j == 0)
      SetChild0Count(v);
    else
      Item(j).SetSubtreeCount(v);
  }

  // Whole-item moves of the index's item size; the areas may overlap.
  void CopyItemFrom(int i, const uint8_t* item) const {
    KeysChanged();
    std::memmove(ItemBytes(i), item, size_t(itemSize_));
  }
  void MoveItems(int to, int from, int count) const {
    KeysChanged();
    if (count > 0) std::memmove(ItemBytes(to), ItemBytes(from), size_t(count) * itemSize_);
  }
  // A value copy of item i.
  PageItem CopyOfItem(int i) const {
    PageItem copy;
    std::memcpy(copy.Bytes, ItemBytes(i), size_t(itemSize_));
    return copy;
  }

  // The bytes a write of the page takes: the head and the items in use. A count outside 0..62
  // (a damaged slot, or a page never filled in) is clamped, so nothing beyond the slot is written.
  uint16_t UsedBytes() const {
    int count = ItemCount();
    if (count < 0) count = 0;
    if (count > kMaxItems) count = kMaxItems;
    return static_cast<uint16_t>(kPageHeadSize + count * itemSize_);
  }

 private:
  void KeysChanged() const { MarkStale(digest_); }
  const KeyDigest* ValidDigest() const {
    return digest_ != nullptr && digest_->State == KeyDigest::kValid ? digest_ : nullptr;
  }

  uint8_t* bytes_;
  int itemSize_;
  KeyDigest* digest_;
};

}  // namespace kestro::internal
