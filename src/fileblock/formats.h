// The on-disk headers: the 20-byte DataHeader at offset 0 of the data file and the 25-byte
// KeySectionHeader at each key's SectionOffset in row 0 of the index file, and the 4-byte link at
// the start of every free slot. Encoded and decoded here, little-endian, and nowhere else.
#pragma once

#include <cstdint>

#include "fileblock/file_block.h"
#include "fileblock/geometry.h"

namespace kestro::internal {

void EncodeDataHeader(const SectionInfo& s, int8_t fileKeyCount, uint8_t out[kDataHeaderSize]);
void DecodeDataHeader(const uint8_t in[kDataHeaderSize], SectionInfo& s, int8_t& fileKeyCount);
void EncodeKeyHeader(const SectionInfo& s, uint8_t out[kKeyHeaderSize]);
void DecodeKeyHeader(const uint8_t in[kKeyHeaderSize], SectionInfo& s);
void EncodeFreeLink(int32_t next, uint8_t out[kFreeLinkSize]);
int32_t DecodeFreeLink(const uint8_t in[kFreeLinkSize]);

// The key length L for a stored key slot size of 62 x L + 816, or 0 when it is not one.
int KeyLengthForSlotSize(int32_t slotSize);

}  // namespace kestro::internal
