// Slots of the key sections and the section headers on real files: page numbers reused last
// freed first, rows appended when a key outgrows RowCount and given back when that fails, the
// headers read and written in place, the key-number check, and what a close or a disposal does
// with page buffers and headers when a step fails.
#include <cstring>
#include <vector>

#include "fileblock/file_block.h"
#include "fileblock/formats.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "lifecycle/life_cycle.h"
#include "pages/page_io.h"
#include "support/bytes.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using kestro::internal::PageBuffer;
using kestro::internal::SectionInfo;

int BuffersNaming(const FileBlock* fb) {
  int count = 0;
  PageBuffer* buffer = kestro::internal::Pool.PoolHead;
  for (int i = 0; buffer != nullptr && i < kestro::internal::Pool.PoolSize;
       ++i, buffer = buffer->Next)
    if (buffer->Owner == fb) ++count;
  return count;
}

class Slots : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    fb_ = CreateOpen("CUST", 100, {{10, 0}, {20, 1}});  // RowSize 3492
  }

  int32_t Allocate(int s) {
    int32_t slot = -99;
    kestro::internal::AllocateSlot(fb_, slot, s);
    EXPECT_EQ(Status(), Ok());
    return slot;
  }

  std::string Index() { return dir_.file("CUST.MIN"); }

  FileBlock* fb_ = nullptr;
};

TEST_F(Slots, KeysShareRowsAndARowIsAppendedOnlyWhenAKeyOutgrowsThem) {
  EXPECT_EQ(fb_->RowCount, 0);
  for (int32_t expected : {1, 2, 3}) EXPECT_EQ(Allocate(1), expected);
  EXPECT_EQ(fb_->RowCount, 3);
  EXPECT_EQ(FileSize(Index()), 4 * 3492);

  KestroResetIoCounters();
  EXPECT_EQ(Allocate(2), 1);  // row 1 exists already
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
  EXPECT_TRUE(fb_->Sections[2].HeaderDirty);

  // Key 1's fourth page appends row 4: one seek to 4 x 3492, then 3492 zero bytes.
  Bytes file = ReadFileBytes(Index());
  std::memset(file.data() + 3 * 3492, 0x5A, 3492);  // row 3 holds something
  WriteFileBytes(Index(), file);
  KestroResetIoCounters();
  EXPECT_EQ(Allocate(1), 4);
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks, 1);
  EXPECT_EQ(io.bytesWritten, 3492);
  EXPECT_EQ(io.reads, 0);
  EXPECT_EQ(fb_->RowCount, 4);
  file = ReadFileBytes(Index());
  ASSERT_EQ(file.size(), 5u * 3492);
  EXPECT_EQ(Bytes(file.begin() + 4 * 3492, file.end()), Bytes(3492, 0));
  EXPECT_EQ(file[3 * 3492], 0x5A);
}

TEST_F(Slots, FailedGrowthGivesTheNumberBackAndTheNextGrowthOverwritesTheRest) {
  Allocate(1);
  for (int32_t skip : {0, 5}) {  // the seek, or the sixth chunk of zeros
    if (skip == 0)
      KestroFailDos(KestroDosSeek, 0, 5);
    else
      KestroFailDos(KestroDosWrite, skip, 0);
    fb_->Sections[1].HeaderDirty = false;
    int32_t slot = -1;
    kestro::internal::AllocateSlot(fb_, slot, 1);
    EXPECT_EQ(Status(), Failed(skip == 0 ? ErrDosIo : ErrShortWrite));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(fb_->Sections[1].SlotCount, 1);
    EXPECT_EQ(fb_->RowCount, 1);
    EXPECT_TRUE(fb_->Sections[1].HeaderDirty);
  }
  EXPECT_GT(FileSize(Index()), 2 * 3492);  // zero chunks of the failed growth remain
  EXPECT_EQ(Allocate(1), 2);
  EXPECT_EQ(FileSize(Index()), 3 * 3492);
}

TEST_F(Slots, FreedPagesAreReusedLastFreedFirstThroughLinksInTheirSlots) {
  for (int i = 0; i < 4; ++i) Allocate(2);
  for (int32_t page : {2, 4, 1}) {
    kestro::internal::FreeSlot(fb_, page, 2);
    ASSERT_EQ(Status(), Ok());
  }
  const SectionInfo& key2 = fb_->Sections[2];
  EXPECT_EQ(key2.FirstFree, 1);
  EXPECT_EQ(key2.FreeCount, 3);
  const Bytes file = ReadFileBytes(Index());
  EXPECT_EQ(Int32At(file, 2 * 3492 + 1436), -1);
  EXPECT_EQ(Int32At(file, 4 * 3492 + 1436), 2);
  EXPECT_EQ(Int32At(file, 1 * 3492 + 1436), 4);
  EXPECT_EQ(Int32At(file, 1 * 3492), 0);  // key 1's area of the row is untouched

  EXPECT_EQ(Allocate(2), 1);
  EXPECT_EQ(Allocate(2), 4);
  EXPECT_EQ(Allocate(2), 2);
  EXPECT_EQ(key2.FirstFree, -1);
  EXPECT_EQ(key2.FreeCount, 0);
  EXPECT_EQ(Allocate(2), 5);
  EXPECT_EQ(fb_->RowCount, 5);
}

TEST_F(Slots, FailedLinkTransfersLeaveTheChainAsItWas) {
  Allocate(1);
  Allocate(1);
  KestroFailDos(KestroDosWrite, 0, 5);
  fb_->Sections[1].HeaderDirty = false;
  kestro::internal::FreeSlot(fb_, 2, 1);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(fb_->Sections[1].FirstFree, -1);
  EXPECT_EQ(fb_->Sections[1].FreeCount, 0);
  EXPECT_TRUE(fb_->Sections[1].HeaderDirty);

  kestro::internal::ResetStatus();
  kestro::internal::FreeSlot(fb_, 2, 1);
  ASSERT_EQ(Status(), Ok());
  KestroFailDos(KestroDosRead, 0, 0);
  int32_t slot = 0;
  kestro::internal::AllocateSlot(fb_, slot, 1);
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(fb_->Sections[1].FirstFree, 2);
  EXPECT_EQ(fb_->Sections[1].FreeCount, 1);
}

TEST_F(Slots, WriteRecordRefusesNumbersBelowOne) {
  const Bytes record(100, 0x11);
  KestroResetIoCounters();
  for (int32_t n : {0, -1}) {
    kestro::internal::ResetStatus();
    kestro::internal::WriteRecord(fb_, n, record.data());
    EXPECT_EQ(Status(), Failed(ErrRecordNumber));
  }
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks + io.writes, 0);
}

TEST_F(Slots, HeadersAreWrittenAndReadInPlace) {
  SectionInfo& key2 = fb_->Sections[2];
  key2.FirstFree = 7;
  key2.FreeCount = 2;
  key2.SlotCount = 9;
  key2.Root = 3;
  key2.KeyTotal = 444;
  kestro::internal::WriteSectionHeader(fb_, 2);
  ASSERT_EQ(Status(), Ok());
  const Bytes file = ReadFileBytes(Index());
  EXPECT_EQ(Int32At(file, 1436), 7);
  EXPECT_EQ(Int32At(file, 1436 + 16), 3);
  EXPECT_EQ(Int32At(file, 1436 + 20), 444);
  EXPECT_EQ(file[1436 + 24], 1);
  EXPECT_EQ(Int32At(file, 0), -1);  // key 1's header is untouched

  key2 = SectionInfo{};
  key2.SectionOffset = 1436;
  kestro::internal::ReadSectionHeader(fb_, 2);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(key2.FirstFree, 7);
  EXPECT_EQ(key2.SlotCount, 9);
  EXPECT_EQ(key2.SlotSize, 2056);
  EXPECT_EQ(key2.KeyTotal, 444);
  EXPECT_EQ(key2.AllowDuplicates, 1);

  // A read that fails leaves the section as it was.
  const SectionInfo before = key2;
  KestroFailDos(KestroDosRead, 0, 0);
  kestro::internal::ReadSectionHeader(fb_, 2);
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  EXPECT_EQ(std::memcmp(&before, &key2, sizeof before), 0);
  KestroFailDos(KestroDosRead, 0, 5);
  const int8_t keys = fb_->FileKeyCount;
  kestro::internal::ReadSectionHeader(fb_, 0);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(fb_->FileKeyCount, keys);
}

TEST_F(Slots, KeyNumbersOutsideTheKeysInForceAreRefused) {
  struct Case {
    int8_t fileKeyCount;
    int16_t keyNumber;
    bool passes;
  };
  const Case cases[] = {
      {2, 1, true},  {2, 2, true},    {2, 0, false}, {2, -1, false}, {2, 3, false},
      {0, 1, false}, {-16, 1, false}, {9, 8, true},  {9, 9, false},  {127, 100, false},
  };
  const int8_t saved = fb_->FileKeyCount;
  for (const Case& c : cases) {
    fb_->FileKeyCount = c.fileKeyCount;
    kestro::internal::ResetStatus();
    EXPECT_EQ(kestro::internal::CheckKeyNumber(fb_, c.keyNumber), c.passes)
        << int(c.fileKeyCount) << " " << c.keyNumber;
    EXPECT_EQ(Status(), c.passes ? Ok() : Failed(ErrKeyNumberRange));
    if (!c.passes) {
      EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure);
    }
  }
  fb_->FileKeyCount = saved;
  // The check answers with the pair: one already failed stays failed.
  kestro::internal::SetError(ErrDosIo);
  EXPECT_FALSE(kestro::internal::CheckKeyNumber(fb_, 1));
  EXPECT_EQ(Status(), Failed(ErrDosIo));
}

// A close attempts every write: the flush (page buffers, dirty key headers) and the data header.
// When a write fails the close reports 10160 and keeps the file block open, with what it could not
// write still dirty, so that the next close writes it; when only a file's close fails, both files
// are closed all the same.
TEST_F(Slots, FailedCloseWritesWhatItCanAndTheNextCloseTheRest) {
  struct Case {
    const char* step;
    KestroDosService service;
    int32_t skip;
    bool dataHeaderWritten;
    bool keyHeaderWritten;
    bool staysOpen;
  };
  // Services in order: key 1 header (seek, write); data header (seek, write); close index;
  // close data.
  const Case cases[] = {
      {"key header", KestroDosWrite, 0, true, false, true},
      {"data header", KestroDosWrite, 1, false, true, true},
      {"close index", KestroDosClose, 0, true, true, false},
      {"close data", KestroDosClose, 1, true, true, false},
  };
  for (const Case& c : cases) {
    if (!fb_->IsOpen) {
      BTOPENFILEBLOCK(fb_);
      ASSERT_EQ(Status(), Ok());
    }
    int32_t n = 0;
    const Bytes record(100, 1);
    BTADDREC(fb_, &n, record.data());
    const int32_t records = fb_->Sections[0].SlotCount;
    fb_->Sections[1].KeyTotal = records;  // a changed key header
    fb_->Sections[1].HeaderDirty = true;
    const Bytes dataBefore = ReadFileBytes(dir_.file("CUST.MDA"));
    const Bytes indexBefore = ReadFileBytes(Index());
    KestroFailDos(c.service, c.skip, 5);
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Failed(ErrCloseFailed)) << c.step;
    EXPECT_EQ(fb_->IsOpen, c.staysOpen) << c.step;
    EXPECT_EQ(fb_->DataFile.Handle != -1, c.staysOpen) << c.step;
    EXPECT_EQ(fb_->IndexFile.Handle != -1, c.staysOpen) << c.step;
    KestroResetFaults();
    const Bytes data = ReadFileBytes(dir_.file("CUST.MDA"));
    const Bytes index = ReadFileBytes(Index());
    EXPECT_EQ(Int32At(data, 8) == records, c.dataHeaderWritten) << c.step;
    EXPECT_EQ(Int32At(index, 20) == records, c.keyHeaderWritten) << c.step;
    if (!c.dataHeaderWritten) {
      EXPECT_EQ(Int32At(data, 8), Int32At(dataBefore, 8));
    }
    if (!c.keyHeaderWritten) {
      EXPECT_EQ(Int32At(index, 20), Int32At(indexBefore, 20));
    }
    BTCLOSEFILEBLOCK(fb_);  // writes what is left, if anything
    EXPECT_EQ(Status(), Ok()) << c.step;
    EXPECT_FALSE(fb_->IsOpen);
    EXPECT_EQ(Int32At(ReadFileBytes(dir_.file("CUST.MDA")), 8), records) << c.step;
    EXPECT_EQ(Int32At(ReadFileBytes(Index()), 20), records) << c.step;
  }
}

// Two dirty pages: the write-back of the first fails, so the second is still in the ring when
// the close ends.
class LeftoverBuffers : public Slots {
 protected:
  void CloseLeavingABuffer() {
    for (int i = 0; i < 2; ++i) {
      int32_t n = 0;
      PageBuffer* buffer = kestro::internal::NewPage(fb_, n, 1);
      ASSERT_NE(buffer, nullptr);
      buffer->Page().SetItemCount(0);
      kestro::internal::MarkDirty(buffer);
    }
    KestroFailDos(KestroDosWrite, 0, 5);
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Failed(ErrCloseFailed));
    // The buffer whose write failed keeps its page, dirty, beside the one not visited.
    ASSERT_EQ(BuffersNaming(fb_), 2);
  }
};

// The disposal's own close fails as well: it gives up the pages, releasing every buffer.
TEST_F(LeftoverBuffers, DisposalReleasesEveryBufferThatStillNamesTheBlock) {
  CloseLeavingABuffer();
  FileBlockHandle handle = fb_;
  KestroResetIoCounters();
  KestroFailDos(KestroDosWrite, 0, 5);
  BTDISPOSEFILEBLOCK(&handle);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BuffersNaming(fb_), 0);  // compares addresses only
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.writes, 2);  // the page write that failed and the data header; nothing more
}

TEST_F(LeftoverBuffers, ANewIndexTakesNoPageOfTheOldOne) {
  CloseLeavingABuffer();
  BTCREATEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BuffersNaming(fb_), 0);
  EXPECT_EQ(FileSize(Index()), 3492);
  BTOPENREBUILD(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(FileSize(Index()), 3492);
}

}  // namespace
}  // namespace kestro_test
