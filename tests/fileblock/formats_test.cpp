// The on-disk headers byte for byte, the key length recovered from a stored slot size, and the
// places of records and page slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fileblock/formats.h"
#include "fileblock/slots.h"
#include "support/bytes.h"

namespace kestro::internal {
namespace {

using kestro_test::Bytes;

// Builds a section as a new index has it: no free slots, no pages, and a page size that follows
// from the key length, 62 * 10 + 816 = 1436 for ten characters. KeyLength itself stays 0.
SectionInfo KeySection(int keyLength, uint8_t duplicates) {
  SectionInfo s{};
  s.FirstFree = -1;
  s.SlotSize = 62 * keyLength + 816;
  s.AllowDuplicates = duplicates;
  return s;
}

TEST(DataHeader, NewFileOfHundredByteRecordsAndTwoKeys) {
  SectionInfo s{};
  s.FirstFree = -1;
  s.SlotSize = 100;
  // Left uninitialized, as the encoder has to write all 20 bytes, the zero ones included.
  uint8_t out[kDataHeaderSize];
  EncodeDataHeader(s, 2, out);
  // The chain start -1 takes the first four bytes, two zero counts follow, then the record size
  // 100 as 0x64 at offset 12 and the number of keys at offset 16.
  const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(out, out + kDataHeaderSize), expected);
}

TEST(DataHeader, FieldsRoundTripLittleEndian) {
  SectionInfo s{};
  // Four different bytes, so a swapped byte order can't go unnoticed.
  s.FirstFree = 0x01020304;
  s.FreeCount = 7;
  s.SlotCount = 0x7FFFFFFF;
  s.SlotSize = 32767;
  uint8_t out[kDataHeaderSize];
  // The negative count shows how one signed byte fills a four-byte field: -3 is stored as FD FF FF
  // FF.
  EncodeDataHeader(s, -3, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Bytes(out + 16, out + 20), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));  // sign-extended

  SectionInfo back{};
  int8_t keys = 0;
  DecodeDataHeader(out, back, keys);
  EXPECT_EQ(back.FirstFree, s.FirstFree);
  EXPECT_EQ(back.FreeCount, 7);
  EXPECT_EQ(back.SlotCount, 0x7FFFFFFF);
  EXPECT_EQ(back.SlotSize, 32767);
  EXPECT_EQ(keys, -3);
}

TEST(DataHeader, KeyCountIsReadFromItsFirstByteOnly) {
  struct Case {
    Bytes stored;  // offsets 16..19
    int8_t keys;
  };
  const Case cases[] = {
      {{0x02, 0x00, 0x00, 0x00}, 2},
      {{0x03, 0x7F, 0x55, 0x01}, 3},  // the upper bytes do not count
      {{0x09, 0x00, 0x00, 0x00}, 9},
      {{0x80, 0x00, 0x00, 0x00}, -128},  // a signed byte
      {{0xFF, 0x00, 0x00, 0x00}, -1},
  };
  for (const Case& c : cases) {
    uint8_t in[kDataHeaderSize] = {};
    std::copy(c.stored.begin(), c.stored.end(), in + 16);
    SectionInfo s{};
    // No case expects 0, so a decoder that leaves keys untouched fails each of them.
    int8_t keys = 0;
    DecodeDataHeader(in, s, keys);
    // The cast makes the message show a number; a uint8_t would print as a character.
    EXPECT_EQ(keys, c.keys) << int(c.stored[0]);
  }
}

// The page sizes 1436 and 2056 appear at offset 12 as 9C 05 and 08 08. The flag for duplicates is
// the last of the 25 bytes, and the second encoding must overwrite everything the first one left
// in the buffer.
TEST(KeyHeader, NewIndexOfKeysTenUniqueAndTwentyWithDuplicates) {
  uint8_t out[kKeyHeaderSize];
  EncodeKeyHeader(KeySection(10, 0), out);
  EXPECT_EQ(Bytes(out, out + kKeyHeaderSize),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9C,
                   0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EncodeKeyHeader(KeySection(20, 1), out);
  EXPECT_EQ(Bytes(out, out + kKeyHeaderSize),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                   0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(KeyHeader, FieldsRoundTripAndOnlyPersistedFieldsAreDecoded) {
  SectionInfo s = KeySection(50, 1);
  s.FirstFree = 12;
  s.FreeCount = 3;
  s.SlotCount = 40;
  s.Root = 0x00ABCDEF;
  s.KeyTotal = 1234567;
  uint8_t out[kKeyHeaderSize];
  EncodeKeyHeader(s, out);
  EXPECT_EQ(Bytes(out + 16, out + 20), (Bytes{0xEF, 0xCD, 0xAB, 0x00}));

  SectionInfo back{};
  // These four fields get values the header doesn't hold, so any write to them by the decoder
  // shows. The 7 also disagrees with the stored page size 3916, which belongs to key length 50:
  // decoding doesn't derive the length.
  back.KeyLength = 7;
  back.SectionOffset = 999;
  back.CursorValid = true;
  back.PathDepth = 2;
  DecodeKeyHeader(out, back);
  EXPECT_EQ(back.FirstFree, 12);
  EXPECT_EQ(back.FreeCount, 3);
  EXPECT_EQ(back.SlotCount, 40);
  EXPECT_EQ(back.SlotSize, 3916);
  EXPECT_EQ(back.Root, 0x00ABCDEF);
  EXPECT_EQ(back.KeyTotal, 1234567);
  EXPECT_EQ(back.AllowDuplicates, 1);
  // What lives only in memory is left alone.
  EXPECT_EQ(back.KeyLength, 7);
  EXPECT_EQ(back.SectionOffset, 999);
  EXPECT_TRUE(back.CursorValid);
  EXPECT_EQ(back.PathDepth, 2);
}

TEST(FreeLink, EndOfChainAndRoundTrip) {
  uint8_t out[kFreeLinkSize];
  // -1 ends the chain of free slots, since 0 and above can be slot numbers.
  EncodeFreeLink(-1, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EncodeFreeLink(0x00010203, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(DecodeFreeLink(out), 0x00010203);
}

TEST(KeyLengthForSlotSize, AcceptsExactlyTheSlotSizesOfKeyLengthsOneToFifty) {
  struct Case {
    int32_t slotSize;
    int keyLength;  // 0: not a key slot size
  };
  // The valid sizes run from 878 to 3916 in steps of 62. Near misses are 816 and 3978, which would
  // be lengths 0 and 51, and 1437, which is off the step. INT32_MIN is there because taking 816
  // from it overflows 32 bits.
  const Case cases[] = {
      {878, 1}, {3916, 50}, {1436, 10}, {2056, 20},     {1437, 0},      {816, 0}, {3978, 0},
      {10, 0},  {0, 0},     {-52, 0},   {INT32_MIN, 0}, {INT32_MAX, 0}, {877, 0}, {3854, 49},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyLengthForSlotSize(c.slotSize), c.keyLength) << c.slotSize;
  for (int l = 1; l <= 50; ++l) EXPECT_EQ(KeyLengthForSlotSize(62 * l + 816), l);
}

// Records count from 1 after a 256-byte start: record 5 lies at 256 + 4 * 100 = 656. Index pages
// lie in rows with one page per key, so a row is 1436 + 2056 = 3492 bytes, and page 3 of the
// second key is at 3 * 3492 + 1436 = 11912.
TEST(SlotPosition, RecordsAndPagesOfTheTwoKeyExample) {
  FileBlock fb{};
  fb.Sections[0].SlotSize = 100;
  fb.Sections[1].SlotSize = 1436;
  fb.Sections[1].SectionOffset = 0;
  fb.Sections[2].SlotSize = 2056;
  fb.Sections[2].SectionOffset = 1436;
  fb.RowSize = 3492;
  EXPECT_EQ(SlotPosition(&fb, 0, 1), 256);
  EXPECT_EQ(SlotPosition(&fb, 0, 5), 656);
  EXPECT_EQ(SlotPosition(&fb, 1, 3), 10476);
  EXPECT_EQ(SlotPosition(&fb, 2, 3), 11912);
  EXPECT_EQ(SlotPosition(&fb, 2, 0), 1436);  // the header in row 0
  // A number whose place lies past 2^31 - 1 keeps its true position instead of wrapping.
  EXPECT_EQ(SlotPosition(&fb, 0, 42949673), 256 + int64_t{42949672} * 100);
  // In 32 bits this product would wrap to -3492, so the position has to be computed in 64 bits.
  EXPECT_GT(SlotPosition(&fb, 1, INT32_MAX), INT32_MAX);
  // The number is widened before 1 is taken from it; in 32 bits that step would overflow and could
  // end in a positive position.
  EXPECT_LT(SlotPosition(&fb, 0, INT32_MIN), 0);
}

}  // namespace
}  // namespace kestro::internal
