// Encoding and decoding of the two on-disk headers and of the free-chain link, little-endian,
// field by field. Integers are 32-bit two's complement unless the table says otherwise.
//
// DataHeader, at offset 0 of the data file (the rest of the 256-byte header area is zeros):
//   OFFSET  SIZE  FIELD
//   0       4     FirstFree   first free record, -1 when the chain is empty
//   4       4     FreeCount   records on the free chain
//   8       4     SlotCount   highest record number ever handed out
//   12      4     SlotSize    record length
//   16      4     KeyCount    keys of the index file; written sign-extended, read from byte 16
//
// KeySectionHeader, at the key's SectionOffset in row 0 of the index file (the rest of the key's
// slot in row 0 is zeros):
//   OFFSET  SIZE  FIELD
//   0       4     FirstFree        first free page slot, -1 when the chain is empty
//   4       4     FreeCount        page slots on the free chain
//   8       4     SlotCount        highest page number ever handed out
//   12      4     SlotSize         62 x KeyLength + 816
//   16      4     Root             root page, 0 when the index is empty
//   20      4     KeyTotal         entries in the index
//   24      1     AllowDuplicates  0 or 1
//
// Free link, at the start of every free slot (a record or a page slot):
//   OFFSET  SIZE  FIELD
//   0       4     Next   the slot freed before this one, -1 at the end of the chain
#include "fileblock/formats.h"

#include "fileblock/little_endian.h"

namespace kestro::internal {
namespace {

// Both headers open with the same four fields of their section.
constexpr int kFirstFree = 0;
constexpr int kFreeCount = 4;
constexpr int kSlotCount = 8;
constexpr int kSlotSize = 12;
// Then the DataHeader ends with the key count,
constexpr int kDataKeyCount = 16;
static_assert(kDataKeyCount + 4 == kDataHeaderSize);
// and the KeySectionHeader goes on with the index's own fields.
constexpr int kKeyRoot = 16;
constexpr int kKeyTotal = 20;
constexpr int kKeyAllowDuplicates = 24;
static_assert(kKeyAllowDuplicates + 1 == kKeyHeaderSize);

void EncodeSlotFields(const SectionInfo& s, uint8_t* out) {
  StoreInt32(out + kFirstFree, s.FirstFree);
  StoreInt32(out + kFreeCount, s.FreeCount);
  StoreInt32(out + kSlotCount, s.SlotCount);
  StoreInt32(out + kSlotSize, s.SlotSize);
}

void DecodeSlotFields(const uint8_t* in, SectionInfo& s) {
  s.FirstFree = LoadInt32(in + kFirstFree);
  s.FreeCount = LoadInt32(in + kFreeCount);
  s.SlotCount = LoadInt32(in + kSlotCount);
  s.SlotSize = LoadInt32(in + kSlotSize);
}

}  // namespace

void EncodeDataHeader(const SectionInfo& s, int8_t fileKeyCount, uint8_t out[kDataHeaderSize]) {
  EncodeSlotFields(s, out);
  // Kept for compatibility: the key count is a signed byte stored sign-extended in 32 bits, and
  // readers take byte 16 alone; stored files and other readers of them rely on both.
  StoreInt32(out + kDataKeyCount, fileKeyCount);
}

void DecodeDataHeader(const uint8_t in[kDataHeaderSize], SectionInfo& s, int8_t& fileKeyCount) {
  DecodeSlotFields(in, s);
  fileKeyCount = static_cast<int8_t>(in[kDataKeyCount]);
}

void EncodeKeyHeader(const SectionInfo& s, uint8_t out[kKeyHeaderSize]) {
  EncodeSlotFields(s, out);
  StoreInt32(out + kKeyRoot, s.Root);
  StoreInt32(out + kKeyTotal, s.KeyTotal);
  out[kKeyAllowDuplicates] = s.AllowDuplicates;
}

void DecodeKeyHeader(const uint8_t in[kKeyHeaderSize], SectionInfo& s) {
  DecodeSlotFields(in, s);
  s.Root = LoadInt32(in + kKeyRoot);
  s.KeyTotal = LoadInt32(in + kKeyTotal);
  s.AllowDuplicates = in[kKeyAllowDuplicates];
}

void EncodeFreeLink(int32_t next, uint8_t out[kFreeLinkSize]) { StoreInt32(out, next); }

int32_t DecodeFreeLink(const uint8_t in[kFreeLinkSize]) { return LoadInt32(in); }

int KeyLengthForSlotSize(int32_t slotSize) {
  // A slot holds kMaxItems items of L + kItemFixedSize bytes behind the page head.
  const int64_t items = int64_t{slotSize} - kPageHeadSize;
  if (items < 0 || items % kMaxItems != 0) return 0;
  const int64_t keyLength = items / kMaxItems - kItemFixedSize;
  return keyLength >= 1 && keyLength <= kMaxKeyLength ? static_cast<int>(keyLength) : 0;
}

}  // namespace kestro::internal
