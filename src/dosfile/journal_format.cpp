// Encoding and decoding of the journal's header, batch heads and entry heads, and the CRC-32
// (the reflected polynomial 0xEDB88320) that guards them.
#include "dosfile/journal_format.h"

#include <array>
#include <cstring>

namespace kestro::internal {
namespace {

constexpr uint8_t kMagic[8] = {'K', 'E', 'S', 'T', 'R', 'O', 'J', '1'};
constexpr uint32_t kVersion = 1;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{in[i]} << (8 * i);
  return v;
}
uint64_t Get64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t count) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void EncodeJournalHeader(const JournalHeader& header, uint8_t out[kJournalHeaderSize]) {
  std::memset(out, 0, kJournalHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  Put32(out + 12, kVersion);
  Put64(out + 16, header.Salt);
  Put32(out + 24, header.Files);
  for (uint32_t f = 0; f < header.Files && f < kJournalFiles; ++f) {
    uint8_t* at = out + 32 + 24 * f;
    Put64(at, header.Guarded[f].Fingerprint);
    Put64(at + 8, static_cast<uint64_t>(header.Guarded[f].Length));
  }
  Put32(out + 8, Crc32(out + 12, kJournalHeaderSize - 12));
}

bool DecodeJournalHeader(const uint8_t in[kJournalHeaderSize], JournalHeader& header) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (Get32(in + 8) != Crc32(in + 12, kJournalHeaderSize - 12)) return false;
  if (Get32(in + 12) != kVersion) return false;
  header = {};
  header.Salt = Get64(in + 16);
  header.Files = Get32(in + 24);
  if (header.Files < 1 || header.Files > kJournalFiles) return false;
  for (uint32_t f = 0; f < header.Files; ++f) {
    const uint8_t* at = in + 32 + 24 * f;
    header.Guarded[f] = {Get64(at), static_cast<int64_t>(Get64(at + 8))};
    if (header.Guarded[f].Length < 0) return false;
  }
  return true;
}

void EncodeBatchHead(const BatchHead& head, uint8_t out[kBatchHeadSize]) {
  Put64(out, head.Salt);
  Put32(out + 8, head.Entries);
  Put32(out + 12, head.BodyBytes);
  Put32(out + 16, head.BodyChecksum);
  Put32(out + 20, Crc32(out, 20));
}

bool DecodeBatchHead(const uint8_t in[kBatchHeadSize], BatchHead& head) {
  if (Get32(in + 20) != Crc32(in, 20)) return false;
  head = {Get64(in), Get32(in + 8), Get32(in + 12), Get32(in + 16)};
  return true;
}

void EncodeEntryHead(const EntryHead& head, uint8_t out[kEntryHeadSize]) {
  std::memset(out, 0, kEntryHeadSize);
  out[0] = head.File;
  Put32(out + 4, head.Length);
  Put64(out + 8, static_cast<uint64_t>(head.Offset));
}

void DecodeEntryHead(const uint8_t in[kEntryHeadSize], EntryHead& head) {
  head = {in[0], Get32(in + 4), static_cast<int64_t>(Get64(in + 8))};
}

}  // namespace kestro::internal
