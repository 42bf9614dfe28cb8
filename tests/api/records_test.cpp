// Record operations seen through the exported operations and the data file: numbering and the
// free chain, reads and writes by record number, runs of records, record places, counts, and
// record numbers whose place lies outside what a 32-bit file position can name.
#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

// Fixture that gives each test its own open file block of 100-byte records with one key. The data
// begins after a 256-byte header, so record n starts at byte 256 + (n - 1) x 100. The literal
// places and counts in the tests rest on these two sizes, so a change to kLength means working
// them out again.
class Records : public TaskTest {
 protected:
  static constexpr int16_t kLength = 100;

  void SetUp() override {
    TaskTest::SetUp();
    fb_ = CreateOpen("CUST", kLength, {{10, 0}});
  }

  // A record whose bytes all hold fill.
  static Bytes Record(uint8_t fill) { return Bytes(kLength, fill); }

  // n starts at -99, a number no record has, so a failed add that leaves n alone cannot pass for a
  // valid number. A failure is recorded but does not stop the test.
  int32_t Add(uint8_t fill) {
    int32_t n = -99;
    const Bytes r = Record(fill);
    BTADDREC(fb_, &n, r.data());
    EXPECT_EQ(Status(), Ok());
    return n;
  }

  // The fill restarts at 1 on each call. On an empty file record n therefore holds n in all its
  // bytes, which later checks use to tell records apart; after a second call number and fill no
  // longer match.
  void AddMany(int count) {
    for (int i = 1; i <= count; ++i) Add(static_cast<uint8_t>(i));
  }

  // The 0xEE filling makes bytes the read did not deliver visible. The status is left for the
  // caller to check.
  Bytes Get(int32_t n) {
    Bytes r(kLength, 0xEE);
    BTGETREC(fb_, n, r.data());
    return r;
  }

  // The close comes first because the chain and the counts are kept in memory until then. The
  // block is open again on return, so a test can go on using fb_, but counters read afterwards
  // include this close and open unless they are reset.
  Bytes DataFile() {
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    Bytes bytes = ReadFileBytes(dir_.file("CUST.MDA"));
    BTOPENFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    return bytes;
  }

  // Sums the calls, not the bytes, and leaves syncs out. Zero means that no seek, read or write
  // was asked for since the last reset.
  int64_t IoCount() {
    KestroIoCounters io{};
    KestroGetIoCounters(&io);
    return io.seeks + io.reads + io.writes;
  }

  FileBlockHandle fb_ = nullptr;
};

TEST_F(Records, NumbersComeFromTheFreeChainLastDeletedFirstThenGrow) {
  EXPECT_EQ(Add(1), 1);
  EXPECT_EQ(Add(2), 2);
  EXPECT_EQ(Add(3), 3);
  BTDELETEREC(fb_, 2);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Add(4), 2);
  EXPECT_EQ(Add(5), 4);
  EXPECT_EQ(Get(2), Record(4));

  AddMany(6);  // records 5..10
  // Each delete puts its number at the head, so the chain becomes 2, 9, 5 and the adds below take
  // the numbers in that order. With the chain empty, the next add grows the file from 10 records
  // to 11.
  for (int32_t n : {5, 9, 2}) BTDELETEREC(fb_, n);
  EXPECT_EQ(BTFREERECS(fb_), 3);
  EXPECT_EQ(BTUSEDRECS(fb_), BTLASTREC(fb_) - 3);
  EXPECT_EQ(Add(0x21), 2);
  EXPECT_EQ(Add(0x22), 9);
  EXPECT_EQ(Add(0x23), 5);
  EXPECT_EQ(Add(0x24), 11);
  EXPECT_EQ(BTFREERECS(fb_), 0);
  EXPECT_EQ(BTLASTREC(fb_), 11);
}

TEST_F(Records, DeletedRecordHoldsTheChainLinkAndKeepsItsOtherBytes) {
  AddMany(8);
  BTDELETEREC(fb_, 7);
  Bytes expected = Record(7);
  std::memset(expected.data(), 0xFF, 4);  // the chain was empty: -1
  EXPECT_EQ(Get(7), expected);
  EXPECT_EQ(Status(), Ok());
  BTDELETEREC(fb_, 3);
  expected = Record(3);
  // The link is stored low byte first: record 3 now points to 7, the head of the chain before this
  // delete.
  expected[0] = 7;
  expected[1] = expected[2] = expected[3] = 0;
  EXPECT_EQ(Get(3), expected);
  // The chain and the counts reach the header at the close, and come back with the open.
  const Bytes file = DataFile();
  // The header holds the chain's head at byte 0, the number of free records at 4 and the number of
  // record slots at 8. Deleted records still count as slots, so the count is 8 and the file keeps
  // its full length.
  EXPECT_EQ(Int32At(file, 0), 3);
  EXPECT_EQ(Int32At(file, 4), 2);
  EXPECT_EQ(Int32At(file, 8), 8);
  EXPECT_EQ(file.size(), 256u + 8 * kLength);
  EXPECT_EQ(BTFREERECS(fb_), 2);
  EXPECT_EQ(Add(9), 3);
  EXPECT_EQ(Add(9), 7);
}

TEST_F(Records, TakingANumberTouchesNoFileUntilTheRecordIsWritten) {
  AddMany(2);
  KestroResetIoCounters();
  KestroFailDos(KestroDosWrite, 0, 0);  // the record's write comes up short
  int32_t n = 0;
  const Bytes r = Record(3);
  BTADDREC(fb_, &n, r.data());
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
  EXPECT_EQ(BTLASTREC(fb_), 2) << "the number is given back";
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks, 1);
  EXPECT_EQ(io.writes, 1);
  // The chain is empty, so there is no link to read before the new number is taken.
  EXPECT_EQ(io.reads, 0);
  // The add works without KestroResetFaults: the injected fault was used up by the one write.
  EXPECT_EQ(Add(3), 3);
  EXPECT_EQ(Get(3), Record(3));
}

// A failed add gives its number back: one from the free chain goes back on it with its link
// written again (a short write put part of the record over it), a new one is no longer counted.
TEST_F(Records, FailedAddGivesItsNumberBack) {
  struct Case {
    const char* name;
    int16_t dosError;  // of the record's write; 0: short
  };
  for (const Case c : {Case{"short write", 0}, Case{"disk full", 5}, Case{"bad handle", 6}}) {
    SCOPED_TRACE(c.name);
    // The file is created anew for each case, so numbering starts at 1 again and no chain is
    // carried over from the case before.
    BTCLOSEFILEBLOCK(fb_);
    BTCREATEFILEBLOCK(fb_);
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    AddMany(4);
    BTDELETEREC(fb_, 2);
    BTDELETEREC(fb_, 4);  // the chain: 4, 2
    int32_t n = -3;
    const Bytes r = Record(0xAB);
    KestroFailDos(KestroDosWrite, 0, c.dosError);
    BTADDREC(fb_, &n, r.data());
    EXPECT_FALSE(BTOK());
    EXPECT_EQ(n, -3) << "a failed add leaves n as the caller passed it";
    KestroResetFaults();
    EXPECT_EQ(BTFREERECS(fb_), 2);
    EXPECT_EQ(BTUSEDRECS(fb_), 2);
    int32_t link = 0;
    // The failed add had taken slot 4 from the head of the chain, and a short write could have
    // covered its link to 2. Were that link lost, the add after next could not find 2.
    ASSERT_TRUE(KestroReadSlotLink(fb_, 0, 4, &link));
    EXPECT_EQ(link, 2) << "the link of the slot given back is intact";
    EXPECT_EQ(Add(5), 4);
    EXPECT_EQ(Add(6), 2);
    // Both free slots are in use again, so this add would take number 5. After the failure the
    // count must be back at 4, and the next add gets 5.
    KestroFailDos(KestroDosWrite, 0, c.dosError);  // a new number this time
    BTADDREC(fb_, &n, r.data());
    EXPECT_FALSE(BTOK());
    EXPECT_EQ(n, -3);
    KestroResetFaults();
    EXPECT_EQ(BTLASTREC(fb_), 4);
    EXPECT_EQ(Add(7), 5);
  }
}

TEST_F(Records, AddsThatWouldEndPastTwoGibibytesAreRefused) {
  AddMany(1);
  BTCLOSEFILEBLOCK(fb_);
  Bytes data = ReadFileBytes(dir_.file("CUST.MDA"));
  // Record 21474833 ends at byte 2^31 - 92; record 21474834 would end past 2^31.
  const int32_t last = 21474833;
  // Sets the slot count in the header, low byte first, so the limit is reached without a
  // two-gibibyte file. The next record would start at byte 2147483556, still a valid position, but
  // end at 2147483656, 8 bytes past 2^31: the end has to be checked, not just the start.
  for (int b = 0; b < 4; ++b) data[8 + b] = static_cast<uint8_t>(last >> (8 * b));
  WriteFileBytes(dir_.file("CUST.MDA"), data);
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  // The second attempt shows that the first refusal did not move the count.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int32_t n = 0;
    const Bytes r = Record(9);
    KestroResetIoCounters();
    BTADDREC(fb_, &n, r.data());
    EXPECT_EQ(Status(), Failed(ErrDosIo));
    EXPECT_EQ(IoCount(), 0) << "nothing is written";
    EXPECT_EQ(BTLASTREC(fb_), last) << "the count never grows past what the file can hold";
  }
  BTCLOSEFILEBLOCK(fb_);
  EXPECT_EQ(FileSize(dir_.file("CUST.MDA")), static_cast<int64_t>(data.size()));
}

TEST_F(Records, UnreadableChainLinkLeavesTheChainAsItWas) {
  AddMany(4);
  BTDELETEREC(fb_, 2);
  // Reusing record 2 means first reading its link to learn the next head. If that read fails, the
  // head must stay at 2, or the slot would be lost from the chain.
  KestroFailDos(KestroDosRead, 0, 5);
  int32_t n = -7;
  const Bytes r = Record(9);
  BTADDREC(fb_, &n, r.data());
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(n, -7) << "a failed add leaves n as the caller passed it";
  EXPECT_EQ(BTFREERECS(fb_), 1);
  EXPECT_EQ(Add(9), 2);  // the same record is handed out once the link can be read
  EXPECT_EQ(BTFREERECS(fb_), 0);
}

TEST_F(Records, PutRewritesAndGetReadsByNumber) {
  AddMany(3);
  const Bytes r = Record(0x55);
  BTPUTREC(fb_, 2, r.data());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Get(2), r);
  EXPECT_EQ(Get(1), Record(1));
  EXPECT_EQ(Get(3), Record(3));
  // Past the last record: written at its place, but not counted.
  BTPUTREC(fb_, 6, r.data());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BTLASTREC(fb_), 3);
  EXPECT_EQ(Get(6), r);
  // The put at number 6 went to bytes 756 to 855 without raising the count, so the next new number
  // is 4, not 7.
  EXPECT_EQ(Add(4), 4);
}

TEST_F(Records, RecordNumbersThatNameNoPlaceAreRefusedWithoutTouchingTheFile) {
  AddMany(3);
  const Bytes before = DataFile();
  struct Case {
    int32_t n;
    int16_t putCode;  // BTPUTREC
    int16_t getCode;  // BTGETREC; 0: read as it lies
  };
  const Case cases[] = {
      {0, ErrRecordNumber, 0},  // record 0 lies in the header area
      {-5, ErrRecordNumber, ErrDosIo}, {INT32_MIN, ErrRecordNumber, ErrDosIo},
      {21474835, ErrDosIo, ErrDosIo},  // 256 + n x 100 lies past 2^31 - 1
      {42949673, ErrDosIo, ErrDosIo},  // would wrap to 256 + 4200 in 32 bits
      {INT32_MAX, ErrDosIo, ErrDosIo},
  };
  // Put refuses numbers below 1 outright, while get fails just where the place cannot be reached.
  // Record 0 starts at byte 156 and can be read, but -5 would start at -344. A failed get must
  // leave the caller's buffer as it was.
  for (const Case& c : cases) {
    const Bytes r = Record(0x77);
    BTPUTREC(fb_, c.n, r.data());
    EXPECT_EQ(Status(), Failed(c.putCode)) << c.n;
    Bytes got(kLength, 0xEE);
    BTGETREC(fb_, c.n, got.data());
    EXPECT_EQ(Status(), c.getCode == 0 ? Ok() : Failed(c.getCode)) << c.n;
    if (c.getCode != 0) {
      EXPECT_EQ(got, Bytes(kLength, 0xEE)) << c.n;
    }
  }
  EXPECT_EQ(DataFile(), before);
  // Past the end of the file a read comes up short.
  Bytes got(kLength, 0xEE);
  BTGETREC(fb_, 4, got.data());
  // Three records end at byte 556, exactly where record 4 would start, so the read finds nothing.
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  // A place past 2^31 - 1 is never handed out wrapped.
  int32_t offset = 1, length = 2;
  int16_t handle = 3;
  BTGETRECORDINFO(fb_, 42949673, &offset, &length, &handle);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  // On failure the output variables keep the values they came with.
  EXPECT_EQ(offset, 1);
  BTGETRECORDINFO(fb_, 0, &offset, &length, &handle);  // inside the header area: as computed
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(offset, 156);
}

TEST_F(Records, DeletingANumberOutsideTheRecordsIsRefusedAndChangesNothing) {
  AddMany(5);
  BTDELETEREC(fb_, 2);
  const Bytes before = DataFile();
  KestroResetIoCounters();
  // The list takes in both neighbours of the valid range 1 to 5, and the extremes of the type. A
  // refused delete must leave the chain at 2, so the adds below get 2 and then 6.
  for (int32_t n : {0, -1, 6, 1000, INT32_MIN, INT32_MAX}) {
    BTDELETEREC(fb_, n);
    EXPECT_EQ(Status(), Failed(ErrRecordNumber)) << n;
  }
  EXPECT_EQ(IoCount(), 0);
  EXPECT_EQ(BTFREERECS(fb_), 1);
  EXPECT_EQ(DataFile(), before);
  EXPECT_EQ(Add(1), 2);
  EXPECT_EQ(Add(1), 6);
}

TEST_F(Records, GetBlockReadsWholeRecordsWithOneSeekAndOneRead) {
  AddMany(7);
  std::vector<uint8_t> buffer(10 * kLength, 0xEE);
  int32_t got = -1;
  KestroResetIoCounters();
  BTGETBLOCK(fb_, 1, 10, buffer.data(), &got);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(got, 7);
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks, 1);
  EXPECT_EQ(io.reads, 1);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(buffer[i * kLength + 50], i + 1) << i;
  // Ten records were asked for but 700 bytes exist, so the buffer is untouched from byte 700 on.
  EXPECT_EQ(buffer[7 * kLength], 0xEE);

  BTGETBLOCK(fb_, 3, 2, buffer.data(), &got);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(buffer[kLength], 4);

  BTGETBLOCK(fb_, 1, 0, buffer.data(), &got);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(got, 0);
}

TEST_F(Records, GetBlockDoesNotCountATrailingPartialRecord) {
  AddMany(7);
  BTCLOSEFILEBLOCK(fb_);
  Bytes file = ReadFileBytes(dir_.file("CUST.MDA"));
  file.insert(file.end(), {1, 2, 3, 4, 5});
  WriteFileBytes(dir_.file("CUST.MDA"), file);
  BTOPENFILEBLOCK(fb_);
  std::vector<uint8_t> buffer(10 * kLength, 0);
  int32_t got = -1;
  BTGETBLOCK(fb_, 1, 10, buffer.data(), &got);
  EXPECT_EQ(Status(), Ok());
  // The read brings 705 bytes, and 705 / 100 gives 7 whole records.
  EXPECT_EQ(got, 7);
  EXPECT_EQ(buffer[7 * kLength + 4], 5);  // in the buffer, not counted
}

TEST_F(Records, GetBlockRefusesMoreThan65535BytesAndNegativeCountsReadNothing) {
  AddMany(2);
  std::vector<uint8_t> buffer(65600, 0xEE);
  int32_t got = -1;
  BTGETBLOCK(fb_, 1, 655, buffer.data(), &got);  // 65500 bytes
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(got, 2);
  // 656 x 100 is 65600, just over the limit, and INT32_MAX x 100 does not fit in 32 bits, so the
  // size must not be computed in that width. A refusal leaves got at -1.
  for (int32_t count : {656, INT32_MAX}) {
    got = -1;
    KestroResetIoCounters();
    BTGETBLOCK(fb_, 1, count, buffer.data(), &got);
    EXPECT_EQ(Status(), Failed(ErrBlockTooLarge)) << count;
    EXPECT_EQ(got, -1);
    EXPECT_EQ(IoCount(), 0);
  }
  for (int32_t count : {-1, -656, INT32_MIN}) {
    got = -1;
    // Four bytes are enough because a negative count must transfer nothing. Unlike a refused size,
    // it succeeds and sets got to 0.
    std::vector<uint8_t> small(4, 0xEE);
    KestroResetIoCounters();
    BTGETBLOCK(fb_, 1, count, small.data(), &got);
    EXPECT_EQ(Status(), Ok()) << count;
    EXPECT_EQ(got, 0);
    EXPECT_EQ(IoCount(), 0);
    EXPECT_EQ(small, Bytes(4, 0xEE));
  }
  // A run starting at a place past 2^31 - 1 fails as the seek does; got is left alone.
  got = -1;
  BTGETBLOCK(fb_, 21474835, 1, buffer.data(), &got);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(got, -1);
}

TEST_F(Records, RecordInfoGivesThePlaceTheLengthAndTheHandle) {
  int32_t offset = 0, length = 0;
  int16_t handle = -7;
  KestroResetIoCounters();
  BTGETRECORDINFO(fb_, 3, &offset, &length, &handle);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(offset, 456);
  EXPECT_EQ(length, 100);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(IoCount(), 0);
  BTCLOSEFILEBLOCK(fb_);
  BTGETRECORDINFO(fb_, 1, &offset, &length, &handle);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(offset, 256);
  // The place is still worked out on a closed block, from the record length in memory; -1 stands
  // for no open file.
  EXPECT_EQ(handle, -1);
}

TEST_F(Records, OnAClosedBlockTransfersFailAndCountsComeFromMemory) {
  AddMany(4);
  BTDELETEREC(fb_, 1);
  BTCLOSEFILEBLOCK(fb_);
  const Bytes r = Record(1);
  Bytes got(kLength);
  int32_t n = 0;
  BTADDREC(fb_, &n, r.data());
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  BTGETREC(fb_, 2, got.data());
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  BTPUTREC(fb_, 2, r.data());
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  BTDELETEREC(fb_, 2);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  int32_t count = -1;
  BTGETBLOCK(fb_, 1, 1, got.data(), &count);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  // The failed calls above changed no count: 4 slots, less the 1 deleted before the close, leave 3
  // in use.
  EXPECT_EQ(BTLASTREC(fb_), 4);
  EXPECT_EQ(BTFREERECS(fb_), 1);
  EXPECT_EQ(BTUSEDRECS(fb_), 3);
  EXPECT_EQ(Status(), Ok());
}

TEST_F(Records, CountsOfABlockNeverOpenedAreZero) {
  FileBlockHandle fresh = Declare("NEW", 10, {});
  EXPECT_EQ(BTLASTREC(fresh), 0);
  EXPECT_EQ(BTFREERECS(fresh), 0);
  EXPECT_EQ(BTUSEDRECS(fresh), 0);
  EXPECT_EQ(Status(), Ok());
  std::vector<uint8_t> buffer(10);
  int32_t got = -1;
  BTGETBLOCK(fresh, 1, 1, buffer.data(), &got);  // no record length yet: nothing to divide by
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
}

TEST_F(Records, NoNumberIsHandedOutPastTheLargestRecordNumber) {
  BTCLOSEFILEBLOCK(fb_);
  Bytes file = ReadFileBytes(dir_.file("CUST.MDA"));
  // Stored low byte first as FF FF FF 7F. One more record would overflow the 32-bit count, so the
  // add must fail before counting.
  for (int i = 8; i < 12; ++i) file[i] = i == 11 ? 0x7F : 0xFF;  // SlotCount 2^31 - 1
  WriteFileBytes(dir_.file("CUST.MDA"), file);
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(BTLASTREC(fb_), INT32_MAX);
  int32_t n = 5;
  const Bytes r = Record(1);
  BTADDREC(fb_, &n, r.data());
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(BTLASTREC(fb_), INT32_MAX);
}

TEST_F(Records, RecordOperationsLeaveTheIndexFileAlone) {
  AddMany(3);
  // The keys give the index file contents that a stray change would show up in.
  for (int32_t n = 1; n <= 3; ++n) {
    BTADDKEY(fb_, 1, n, PString("KEY" + std::to_string(n)));
    ASSERT_EQ(Status(), Ok());
  }
  BTCLOSEFILEBLOCK(fb_);
  const Bytes index = ReadFileBytes(dir_.file("CUST.MIN"));
  BTOPENFILEBLOCK(fb_);
  AddMany(5);
  BTDELETEREC(fb_, 2);
  Add(3);
  // Deleting record 2 does not remove its key, and the add that follows reuses the number, so KEY2
  // now leads to the new record. Callers have to delete keys themselves.
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 3);
  BTCLOSEFILEBLOCK(fb_);
  EXPECT_EQ(ReadFileBytes(dir_.file("CUST.MIN")), index);
}

}  // namespace
}  // namespace kestro_test
