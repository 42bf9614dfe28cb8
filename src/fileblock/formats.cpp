// Encoding and decoding of the two on-disk headers, little-endian, field by field.
#include "fileblock/formats.h"

namespace kestro {
namespace {

// DataHeader, at offset 0 of the data file.
constexpr int kDataFirstFree = 0;
constexpr int kDataFreeCount = 4;
constexpr int kDataSlotCount = 8;
constexpr int kDataSlotSize = 12;
constexpr int kDataKeyCount = 16;  // written as 32 bits, read back from its first byte

// KeySectionHeader, at the key's SectionOffset in row 0 of the index file.
constexpr int kKeyFirstFree = 0;
constexpr int kKeyFreeCount = 4;
constexpr int kKeySlotCount = 8;
constexpr int kKeySlotSize = 12;
constexpr int kKeyRoot = 16;
constexpr int kKeyTotal = 20;
constexpr int kKeyAllowDuplicates = 24;

void Put32(uint8_t* p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

}  // namespace

void EncodeDataHeader(const SectionInfo& s, int8_t fileKeyCount, uint8_t out[kDataHeaderSize]) {
  Put32(out + kDataFirstFree, s.FirstFree);
  Put32(out + kDataFreeCount, s.FreeCount);
  Put32(out + kDataSlotCount, s.SlotCount);
  Put32(out + kDataSlotSize, s.SlotSize);
  Put32(out + kDataKeyCount, fileKeyCount);  // sign-extended
}

void DecodeDataHeader(const uint8_t in[kDataHeaderSize], SectionInfo& s, int8_t& fileKeyCount) {
  s.FirstFree = Get32(in + kDataFirstFree);
  s.FreeCount = Get32(in + kDataFreeCount);
  s.SlotCount = Get32(in + kDataSlotCount);
  s.SlotSize = Get32(in + kDataSlotSize);
  fileKeyCount = static_cast<int8_t>(in[kDataKeyCount]);
}

void EncodeKeyHeader(const SectionInfo& s, uint8_t out[kKeyHeaderSize]) {
  Put32(out + kKeyFirstFree, s.FirstFree);
  Put32(out + kKeyFreeCount, s.FreeCount);
  Put32(out + kKeySlotCount, s.SlotCount);
  Put32(out + kKeySlotSize, s.SlotSize);
  Put32(out + kKeyRoot, s.Root);
  Put32(out + kKeyTotal, s.KeyTotal);
  out[kKeyAllowDuplicates] = s.AllowDuplicates;
}

void DecodeKeyHeader(const uint8_t in[kKeyHeaderSize], SectionInfo& s) {
  s.FirstFree = Get32(in + kKeyFirstFree);
  s.FreeCount = Get32(in + kKeyFreeCount);
  s.SlotCount = Get32(in + kKeySlotCount);
  s.SlotSize = Get32(in + kKeySlotSize);
  s.Root = Get32(in + kKeyRoot);
  s.KeyTotal = Get32(in + kKeyTotal);
  s.AllowDuplicates = in[kKeyAllowDuplicates];
}

void EncodeFreeLink(int32_t next, uint8_t out[kFreeLinkSize]) { Put32(out, next); }

int32_t DecodeFreeLink(const uint8_t in[kFreeLinkSize]) { return Get32(in); }

int KeyLengthForSlotSize(int32_t slotSize) {
  // A slot holds 62 items of L + 13 bytes behind a 10-byte page head.
  const int64_t items = int64_t{slotSize} - 10;
  if (items < 0 || items % 62 != 0) return 0;
  const int64_t keyLength = items / 62 - 13;
  return keyLength >= 1 && keyLength <= 50 ? static_cast<int>(keyLength) : 0;
}

}  // namespace kestro
