// Records through the C++ interface: round trips, number reuse, block reads, and the buffers and
// record numbers the layer refuses instead of letting the C interface misread them.
#include <cstring>

#include "cpp_fixture.h"

using kestro::ErrBadCount;
using kestro::ErrRecordSize;
using kestro::Status;

namespace {

using Records = CppTest;

// Builds the string from the byte count, not up to a terminator, so zero bytes inside a record are
// compared too.
std::string Text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST_F(Records, AddGetPutEraseAndNumberReuse) {
  kestro::FileBlock fb = OpenBlock("REC", {});
  // Numbers start at 1, and with nothing erased yet each add takes the next one, so i is also the
  // expected number.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(fb.add(Record("r" + std::to_string(i))).value(), i);
  EXPECT_EQ(Text(fb.get(2).value()), Record("r2"));
  ASSERT_EQ(fb.put(2, Record("two")), Status());
  EXPECT_EQ(Text(fb.get(2).value()), Record("two"));

  ASSERT_EQ(fb.erase(2), Status());
  EXPECT_EQ(fb.used_records().value(), 2);
  EXPECT_EQ(fb.free_records().value(), 1);
  // Erasing record 2 of 3 moves it from used to free but leaves the last record number at 3.
  EXPECT_EQ(fb.last_record().value(), 3);
  EXPECT_EQ(fb.add(Record("again")).value(), 2) << "the number deleted last comes back first";
  // Record 2 has just been used again and nothing else is free, so this add extends the file to 3
  // + 1 = 4.
  EXPECT_EQ(fb.add(Record("four")).value(), 4);

  struct Pod {
    char text[kRecordLength];
  } pod{};
  // The literal has 17 bytes with its terminator, so kRecordLength must not exceed 17 or this copy
  // reads beyond it.
  std::memcpy(pod.text, "pod record......", kRecordLength);
  auto n = fb.add(kestro::bytes_of(pod));
  ASSERT_TRUE(n);
  Pod back{};
  ASSERT_EQ(fb.get(*n, kestro::writable_bytes_of(back)), Status());
  EXPECT_EQ(std::memcmp(back.text, pod.text, kRecordLength), 0);
}

TEST_F(Records, BuffersOfTheWrongSizeAreRefusedAndChangeNothing) {
  kestro::FileBlock fb = OpenBlock("SIZE", {});
  ASSERT_TRUE(fb.add(Record("one")));
  // One byte short and one byte long: a write must match the record length exactly, in either
  // direction.
  const std::string shorter(kRecordLength - 1, 's'), longer(kRecordLength + 1, 'l');
  EXPECT_EQ(fb.add(shorter).error().code(), ErrRecordSize);
  EXPECT_EQ(fb.add(longer).error().code(), ErrRecordSize);
  EXPECT_EQ(fb.put(1, shorter).code(), ErrRecordSize);
  EXPECT_EQ(fb.put(1, longer).code(), ErrRecordSize);
  std::vector<std::byte> small(kRecordLength - 1);
  EXPECT_EQ(fb.get(1, small).code(), ErrRecordSize);
  // Still one record, so the refused adds appended nothing; the next check shows that the refused
  // puts left its bytes alone.
  EXPECT_EQ(fb.last_record().value(), 1);
  EXPECT_EQ(Text(fb.get(1).value()), Record("one"));

  std::vector<std::byte> larger(kRecordLength + 4, std::byte{'#'});  // reads may have room to spare
  ASSERT_EQ(fb.get(1, larger), Status());
  EXPECT_EQ(larger.back(), std::byte{'#'});
}

TEST_F(Records, RecordNumbersOutsideTheFileAreRefused) {
  kestro::FileBlock fb = OpenBlock("NUM", {});
  ASSERT_TRUE(fb.add(Record("one")));
  ASSERT_TRUE(fb.add(Record("two")));
  // With two records, 0 and -1 lie below the first, 3 is the nearest number past the end, and
  // 1000000 is far past it.
  for (kestro::RecordNumber n : {0, -1, 3, 1000000}) {
    EXPECT_EQ(fb.get(n).error().code(), ErrRecordNumber) << n;
    EXPECT_EQ(fb.put(n, Record("x")).code(), ErrRecordNumber) << n;
    EXPECT_EQ(fb.erase(n).code(), ErrRecordNumber) << n;
  }
  EXPECT_EQ(fb.last_record().value(), 2) << "no write past the last record";
  EXPECT_EQ(fb.free_records().value(), 0);
}

TEST_F(Records, ReadBlockReadsRunsAndRefusesWhatOneReadCannotHold) {
  kestro::FileBlock fb = OpenBlock("BLOCK", {});
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(fb.add(Record("r" + std::to_string(i))));
  // Asking for more records than remain is no error: the result is cut to the seven that exist.
  auto all = fb.read_block(1, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u * kRecordLength) << "seven whole records near the end of the file";
  EXPECT_EQ(Text(*all).substr(6 * kRecordLength), Record("r7"));
  auto middle = fb.read_block(3, 2);
  ASSERT_TRUE(middle);
  EXPECT_EQ(Text(*middle), Record("r3") + Record("r4"));
  EXPECT_EQ(fb.read_block(1, 0).value().size(), 0u);

  // Room for two records: a count of 3 fails on size, while the next two calls would fit and so
  // fail on the count and on the record number.
  std::vector<std::byte> out(2 * kRecordLength);
  EXPECT_EQ(fb.read_block(1, 3, out).error().code(), ErrRecordSize);
  EXPECT_EQ(fb.read_block(1, -1, out).error().code(), ErrBadCount);
  EXPECT_EQ(fb.read_block(0, 1, out).error().code(), ErrRecordNumber);
  // The limit is on the bytes asked for, at most 65535, not on what the file holds: one record
  // more is refused although only seven exist, and the largest count that fits succeeds.
  EXPECT_EQ(fb.read_block(1, 65535 / kRecordLength + 1).error().code(), ErrBlockTooLarge);
  EXPECT_TRUE(fb.read_block(1, 65535 / kRecordLength));
}

}  // namespace
