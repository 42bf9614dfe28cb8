// The figures of the two file formats, defined here once: the data file's header area and the
// sizes of the on-disk headers, the most keys and the longest key, and the geometry of a page
// slot. Every other file takes them from here, and the figures kestro.h publishes for tools are
// checked against them.
#pragma once

#include "kestro.h"

namespace kestro::internal {

constexpr int kMaxKeys = 8;        // key sections of a file block
constexpr int kMaxKeyLength = 50;  // bytes of the longest key

// Data file: a header area, then record n at kDataHeaderArea + (n - 1) x record length.
constexpr int kDataHeaderArea = 256;  // the first record's offset
constexpr int kDataHeaderSize = 20;   // the DataHeader at the start of the header area
// Index file: the KeySectionHeader of each key in row 0, at the key's SectionOffset.
constexpr int kKeyHeaderSize = 25;
// The link at the start of every free slot of either file.
constexpr int kFreeLinkSize = 4;

// A page slot: a head, then kMaxItems items of a fixed part and the key's L bytes.
constexpr int kMaxItems = 62;
constexpr int kMinItems = 31;       // every page but the root holds 31..62 items
constexpr int kPageHeadSize = 10;   // ItemCount, Child0, Child0Count
constexpr int kItemFixedSize = 13;  // DataRef, Child, SubtreeCount, key length byte

// Bytes of one item and of a whole page slot for key length L (1..50): 62 x L + 816.
constexpr int ItemSize(int keyLength) { return keyLength + kItemFixedSize; }
constexpr int SlotSizeFor(int keyLength) { return kPageHeadSize + kMaxItems * ItemSize(keyLength); }

static_assert(SlotSizeFor(1) == 62 * 1 + 816 && SlotSizeFor(kMaxKeyLength) == 62 * 50 + 816);
static_assert(KestroDataHeaderBytes == kDataHeaderArea);
static_assert(KestroPageCapacity == kMaxItems);
static_assert(KestroMaxKeyLength == kMaxKeyLength);
static_assert(KestroMaxKeys == kMaxKeys);

}  // namespace kestro::internal
