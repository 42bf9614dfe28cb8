// Encoding and decoding of the journal's header, batch heads and entry heads, and the checksum
// that guards them.
#include "dosfile/journal_format.h"

#include <bit>
#include <cstring>

namespace kestro::internal {
namespace {

// Turns the journal's structs into fixed little-endian layouts and back, using functions that
// touch just the buffers and structs passed to them. A header or batch head is filled first and
// summed last, because its sum covers bytes already stored; decoding compares that sum before it
// fills the caller's struct. Entry heads carry no sum of their own: they lie in a batch's body, so
// BodyChecksum has to match before they are decoded.
constexpr uint8_t kMagic[8] = {'K', 'E', 'S', 'T', 'R', 'O', 'J', '1'};

void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* in) {
  uint32_t v = 0;
  // Widened before the shift: a plain uint8_t would become a signed int, and a byte of 0x80 or
  // more shifted by 24 would reach its sign bit.
  for (int i = 0; i < 4; ++i) v |= uint32_t{in[i]} << (8 * i);
  return v;
}
// The 56 bits of a state-2 header's begin.
void Put56(uint8_t* out, uint64_t v) {
  // Bits 56 and up are dropped, so the value must be below 2^56.
  for (int i = 0; i < 7; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get56(const uint8_t* in) {
  uint64_t v = 0;
  // The top byte stays zero, so the result never turns negative when cast to int64_t.
  for (int i = 0; i < 7; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}
uint64_t Get64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

uint64_t Word(const uint8_t* at) {
  uint64_t word;
  // Copied, not read through a cast pointer, since the address need not be a multiple of 8.
  std::memcpy(&word, at, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

uint64_t Mix(uint64_t h, uint64_t word) {
  // The multiplier is odd, so for a given word two different sums stay different. The multiply
  // carries changes only upward; the shift brings high bits down again for the next word.
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 29);
}

}  // namespace

// Eight bytes at a time, each word mixed in by a multiply and a rotation; the length and the
// tail go in last. Fast enough that checking a journal costs little beside reading it, and any
// change of a byte (a torn or damaged write) changes the sum but by a chance of 2^-32.
uint32_t Checksum32(const uint8_t* bytes, size_t count) {
  // The count tells apart inputs that differ only in trailing zeros: the bytes 05 and 05 00 both
  // give a tail of 5.
  uint64_t h = 0x2545F4914F6CDD1Dull ^ count;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) h = Mix(h, Word(bytes + i));
  uint64_t tail = 0;
  // At most 7 bytes are left, so the shift stays at 48 or less. For a count of 20 the loop above
  // takes 16 bytes and this one 4.
  for (size_t k = 0; i + k < count; ++k) tail |= uint64_t{bytes[i + k]} << (8 * k);
  h = (h ^ tail) * kMultiplier;
  // The result is the upper half of h, so the high bits are folded down and multiplied up once
  // more.
  h ^= h >> 32;
  h *= kMultiplier;
  return static_cast<uint32_t>(h >> 32);
}

namespace {

// Four lanes take the words of each 32 bytes in turn; the lanes, in little-endian order, and the
// bytes after the last whole 32 go through Checksum32 at the end.
uint32_t FourLaneChecksum(const uint8_t* bytes, size_t count) {
  // The lanes start from different values, so exchanging words between two lanes changes the sum.
  uint64_t lanes[4] = {0x2545F4914F6CDD1Dull ^ count, 0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull,
                       0x3C6EF372FE94F82Bull};
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    lanes[0] = Mix(lanes[0], Word(bytes + i));
    lanes[1] = Mix(lanes[1], Word(bytes + i + 8));
    lanes[2] = Mix(lanes[2], Word(bytes + i + 16));
    lanes[3] = Mix(lanes[3], Word(bytes + i + 24));
  }
  // Room for 32 bytes of lanes and at most 31 left over. A count of 100 takes three rounds, leaves
  // 4 bytes and ends with a sum over 36.
  uint8_t last[64];
  for (int l = 0; l < 4; ++l)
    for (int b = 0; b < 8; ++b) last[8 * l + b] = static_cast<uint8_t>(lanes[l] >> (8 * b));
  std::memcpy(last + 32, bytes + i, count - i);
  return Checksum32(last, 32 + (count - i));
}

}  // namespace

uint32_t BodyChecksum(uint32_t version, const uint8_t* bytes, size_t count) {
  return version >= 3 ? FourLaneChecksum(bytes, count) : Checksum32(bytes, count);
}

void EncodeJournalHeader(const JournalHeader& header, uint8_t out[kJournalHeaderSize]) {
  // Unused fields, and the tag's room past its length, must be zero and not leftovers of the
  // buffer, as the checksum covers them.
  std::memset(out, 0, kJournalHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  Put32(out + 12, header.Forward ? kForwardJournalVersion : kJournalVersion);
  Put64(out + 16, header.Salt);
  Put32(out + 24, header.Files);
  // Forward takes precedence when Committed is set too, in step with the version chosen above.
  Put32(out + 28, header.Forward ? 2 : header.Committed ? 1 : 0);
  for (uint32_t f = 0; f < header.Files && f < kJournalFiles; ++f) {
    uint8_t* at = out + 32 + 24 * f;
    Put64(at, header.Guarded[f].Fingerprint);
    Put64(at + 8, static_cast<uint64_t>(header.Guarded[f].Length));
  }
  Put64(out + 80, static_cast<uint64_t>(header.End));
  out[88] = header.Tag.Length;
  if (header.Forward) Put56(out + 89, static_cast<uint64_t>(header.Begin));
  // The length must be at most 64, since the tag's room runs from 96 to 160.
  std::memcpy(out + 96, header.Tag.Bytes, header.Tag.Length);
  // Must stay the last step. The sum starts after its own field; the magic before it is compared
  // directly when decoding.
  Put32(out + 8, Checksum32(out + 12, kJournalHeaderSize - 12));
}

bool DecodeJournalHeader(const uint8_t* in, size_t count, JournalHeader& header) {
  // The smallest header is required first, so that the version can be read; the count is then
  // tested against that version's own size before the sum runs over it.
  if (count < kJournalHeaderSizeV1 || std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t version = Get32(in + 12);
  const size_t size = version == 1 ? kJournalHeaderSizeV1 : kJournalHeaderSize;
  if (version < 1 || version > kForwardJournalVersion || count < size) return false;
  if (Get32(in + 8) != Checksum32(in + 12, size - 12)) return false;
  // A refusal above leaves the caller's struct as it was; one below leaves it partly filled, so it
  // may be used only after true.
  header = {};
  header.HeaderBytes = size;
  header.Version = version;
  header.Salt = Get64(in + 16);
  header.Files = Get32(in + 24);
  // Tested before the loop, which would otherwise index past Guarded.
  if (header.Files < 1 || header.Files > kJournalFiles) return false;
  const uint32_t state = Get32(in + 28);
  if (state > (version == kForwardJournalVersion ? 2u : 1u)) return false;
  header.Committed = state == 1;
  header.Forward = state == 2;
  for (uint32_t f = 0; f < header.Files; ++f) {
    const uint8_t* at = in + 32 + 24 * f;
    header.Guarded[f] = {Get64(at), static_cast<int64_t>(Get64(at + 8))};
    if (header.Guarded[f].Length < 0) return false;
  }
  header.End = static_cast<int64_t>(Get64(in + 80));
  if (version >= 2) {
    if (in[88] > kCommitTagMax) return false;
    header.Tag.Length = in[88];
    std::memcpy(header.Tag.Bytes, in + 96, header.Tag.Length);
  }
  header.Begin = header.Forward ? static_cast<int64_t>(Get56(in + 89)) : static_cast<int64_t>(size);
  // End equal to Begin is valid and means no batches. Whether End lies within the file is left to
  // ParseBatches, since a caller may pass the header's bytes alone.
  return header.Begin >= static_cast<int64_t>(size) && header.End >= header.Begin;
}

void EncodeBatchHead(const BatchHead& head, uint8_t out[kBatchHeadSize]) {
  Put64(out, head.Salt);
  Put32(out + 8, head.Entries);
  Put32(out + 12, head.BodyBytes);
  Put32(out + 16, head.BodyChecksum);
  Put32(out + 20, Checksum32(out, 20));
}

bool DecodeBatchHead(const uint8_t in[kBatchHeadSize], BatchHead& head) {
  // Says nothing of which journal the batch belongs to: ParseBatches compares the salt, so an
  // intact batch with another salt is refused.
  if (Get32(in + 20) != Checksum32(in, 20)) return false;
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
  // Takes any values; ParseBatches tests file, length and offset against the header.
  head = {in[0], Get32(in + 4), static_cast<int64_t>(Get64(in + 8))};
}

}  // namespace kestro::internal
