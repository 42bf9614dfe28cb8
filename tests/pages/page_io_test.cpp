// Page I/O on a real file block: ring hits and misses seen through the I/O counters, lazy
// write-back of the used part of a slot, freeing, flushing, dropping, and the failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileblock/file_block.h"
#include "frame/status.h"
#include "lifecycle/life_cycle.h"
#include "pages/page_io.h"
#include "support/kestro_test.h"

namespace {

using kestro::internal::Page;
using kestro::internal::PageBuffer;
using kestro::internal::PageImage;
using kestro::internal::Pool;
using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::Status;

// Totals run on from the last KestroResetIoCounters; taking a snapshot does not clear them, so a
// test can compare several snapshots in a row.
KestroIoCounters Io() {
  KestroIoCounters c{};
  KestroGetIoCounters(&c);
  return c;
}

// Gives an item a value that tells where it belongs: item 3 of page 4 in key 2 gets 20403. Values
// stay distinct while page and item are below 100. The file block is not part of the value, so
// equal pages of two file blocks hold equal items.
int32_t DataRefFor(int16_t key, int32_t page, int item) { return key * 10000 + page * 100 + item; }

// A file block with key 1 of length 10 (slots of 1436 bytes) and key 2 of length 20 (2056).
class PageIoTest : public kestro_test::TaskTest {
 protected:
  // One row holds a slot of each key side by side, 3492 bytes in all. Row 0 carries the section
  // headers, so page n lies in row n.
  static constexpr int32_t kRowSize = 1436 + 2056;

  void SetUp() override {
    TaskTest::SetUp();
    fb_ = CreateOpen("PAGES", 16, {{10, 0}, {20, 1}});
    ASSERT_NE(fb_, nullptr);
    ASSERT_EQ(fb_->RowSize, kRowSize);
  }

  static int KeyLength(int16_t key) { return key == 1 ? 10 : 20; }
  // A packed slot is a 10-byte head plus room for 62 items of 13 bytes and the key: 10 + 62 * 23 =
  // 1436 for key 1, and 10 + 62 * 33 = 2056 for key 2.
  static int SlotSize(int16_t key) { return key == 1 ? 1436 : 2056; }
  static int SectionOffset(int16_t key) { return key == 1 ? 0 : 1436; }

  // Binds a new page of `key` and fills it with `items` items that name the page; left dirty.
  int32_t AddPage(FileBlock* fb, int16_t key, int16_t items) {
    int32_t n = 0;
    // NewPage chooses the number and hands it back through n: the head of the free chain if there
    // is one, otherwise the next slot.
    PageBuffer* b = kestro::internal::NewPage(fb, n, key);
    EXPECT_TRUE(kestro::internal::LastOk());
    if (b == nullptr) return 0;
    const Page page = b->Page();
    page.SetItemCount(items);
    page.SetChild0(0);
    page.SetChild0Count(0);
    for (int i = 1; i <= items; ++i) {
      auto item = page.Item(i);
      item.SetDataRef(DataRefFor(key, n, i));
      item.SetChild(0);
      item.SetSubtreeCount(0);
      // Byte 0 of a key is its length and the characters follow from byte 1, so the last character
      // sits at index KeyLength.
      item.Key()[0] = static_cast<uint8_t>(KeyLength(key));
      std::memset(item.Key() + 1, 'a' + i % 26, KeyLength(key));
    }
    // NewPage leaves its buffer clean, so without this mark the contents would be dropped at the
    // next eviction or flush.
    kestro::internal::MarkDirty(b);
    return n;
  }

  // Pages 1..count of key, written to the file, with every buffer free and the counters reset.
  void Build(int16_t key, int count, FileBlock* fb = nullptr) {
    if (fb == nullptr) fb = fb_;
    // Item counts cycle through 1 to 5. On a key with no pages yet, page n gets n items up to page
    // 5, then page 6 starts again at 1. A second Build on the same key appends further pages and
    // leaves the earlier ones in place.
    for (int i = 0; i < count; ++i) AddPage(fb, key, static_cast<int16_t>(1 + i % 5));
    // The flush also releases the buffers, so the first Get of a page afterwards is a miss that
    // has to read the file.
    kestro::internal::FlushPages(fb);
    ASSERT_TRUE(kestro::internal::LastOk());
    KestroResetIoCounters();
  }

  PageBuffer* Get(int32_t n, int16_t key = 1, FileBlock* fb = nullptr) {
    return kestro::internal::GetPage(fb == nullptr ? fb_ : fb, n, key);
  }

  static bool InRing(FileBlock* fb, int32_t n, int16_t key) {
    PageBuffer* b = Pool.PoolHead;
    // The ring is circular and has no null end, so the walk is bounded by PoolSize. A page is
    // identified by owner, number and key together; the number alone is shared between keys and
    // file blocks.
    for (int i = 0; i < Pool.PoolSize; ++i, b = b->Next)
      if (b->Owner == fb && b->PageRef == n && b->KeyNumber == key) return true;
    return false;
  }

  // Lists the buffers from the next victim, at PoolHead, to the most recently used one, at
  // PoolHead->Prev.
  static std::vector<PageBuffer*> RingOrder() {
    std::vector<PageBuffer*> order;
    PageBuffer* b = Pool.PoolHead;
    for (int i = 0; i < Pool.PoolSize; ++i, b = b->Next) order.push_back(b);
    return order;
  }

  // From PoolHead on, no free buffer follows a buffer that holds a page.
  static bool FreeBuffersFirst() {
    bool seenHeld = false;
    for (PageBuffer* b : RingOrder()) {
      if (b->Owner != nullptr)
        seenHeld = true;
      else if (seenHeld)
        return false;
    }
    return true;
  }

  std::vector<uint8_t> Slot(int16_t key, int32_t n) {
    const std::vector<uint8_t> file = kestro_test::ReadFileBytes(dir_.file("PAGES.MIN"));
    // Page 2 of key 2, for example, starts at 2 * 3492 + 1436 = 8420.
    const size_t start = size_t(n) * kRowSize + SectionOffset(key);
    // A file that ends before the slot does gives an empty vector, which callers must check or
    // rule out before indexing.
    if (file.size() < start + SlotSize(key)) return {};
    return {file.begin() + start, file.begin() + start + SlotSize(key)};
  }

  FileBlock* fb_ = nullptr;
};

TEST_F(PageIoTest, HitCostsNoIoAndBecomesMostRecentlyUsed) {
  Build(1, 3);
  PageBuffer* first = Get(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(Get(2), nullptr);
  ASSERT_NE(Get(3), nullptr);
  // Drops the three reads that filled the ring, so that the final count covers the hits alone.
  KestroResetIoCounters();
  EXPECT_EQ(Get(1), first);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Pool.PoolHead->Prev, first);
  // Asks again while the page is already the most recently used one, the case where the buffer has
  // nowhere to move.
  EXPECT_EQ(Get(1), first);
  const KestroIoCounters io = Io();
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
}

TEST_F(PageIoTest, MissReadsTheWholeSlotAndUnpacksIt) {
  for (int16_t key : {1, 2}) {
    SCOPED_TRACE(key);
    // Each key counts its own slots, so page 4 exists in both sections although they share the
    // same rows.
    Build(key, 4);
    PageBuffer* b = Get(4, key);
    ASSERT_NE(b, nullptr);
    const KestroIoCounters io = Io();
    EXPECT_EQ(io.seeks, 1);
    EXPECT_EQ(io.reads, 1);
    // The read covers the full slot, although a page with 4 items of key 1 uses just 10 + 4 * 23 =
    // 102 bytes of it.
    EXPECT_EQ(io.bytesRead, SlotSize(key));
    EXPECT_EQ(io.writes, 0);
    EXPECT_EQ(b->Owner, fb_);
    EXPECT_EQ(b->PageRef, 4);
    EXPECT_EQ(b->KeyNumber, key);
    EXPECT_FALSE(b->Dirty);
    ASSERT_EQ(b->Page().ItemCount(), 4);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(b->Page().Item(i).DataRef(), DataRefFor(key, 4, i));
      EXPECT_EQ(b->Page().Item(i).KeyLength(), KeyLength(key));
      EXPECT_EQ(b->Page().Item(i).Key()[KeyLength(key)], 'a' + i);
    }
  }
}

TEST_F(PageIoTest, ElevenPagesOnAFreshRingEvictTheFirst) {
  Build(1, 11);
  // The ring has ten buffers, so the eleventh miss has to take the one that holds page 1.
  for (int n = 1; n <= 11; ++n) ASSERT_NE(Get(n), nullptr);
  EXPECT_EQ(Io().reads, 11);
  EXPECT_FALSE(InRing(fb_, 1, 1));
  // Touching the pages in this order makes page 2 the least recently used, so reading page 1 again
  // takes its buffer.
  for (int n = 2; n <= 11; ++n) ASSERT_NE(Get(n), nullptr);
  EXPECT_EQ(Io().reads, 11) << "pages 2..11 are still in the ring";
  ASSERT_NE(Get(1), nullptr);
  EXPECT_EQ(Io().reads, 12);
}

TEST_F(PageIoTest, VictimAtPoolHeadIsWrittenBackOnlyWhenDirty) {
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty victim" : "clean victim");
    Build(1, 11);
    PageBuffer* victim = Get(1);
    // With page 1 fetched first and nine others after it, the ring is full and page 1 stands at
    // PoolHead as the next victim.
    for (int n = 2; n <= 10; ++n) ASSERT_NE(Get(n), nullptr);
    ASSERT_EQ(Pool.PoolHead, victim);
    const std::vector<uint8_t> before = Slot(1, 1);
    if (dirty) {
      // Raising the count from 1 to 3 makes the used part of the slot 10 + 3 * 23 = 79 bytes,
      // which the write count and the comparison from byte 79 on rely on.
      victim->Page().SetItemCount(3);
      victim->Page().Item(1).SetDataRef(777);
      kestro::internal::MarkDirty(victim);
    }
    KestroResetIoCounters();
    ASSERT_NE(Get(11), nullptr);
    const KestroIoCounters io = Io();
    EXPECT_EQ(io.reads, 1);
    EXPECT_EQ(io.bytesRead, 1436);
    EXPECT_EQ(io.writes, dirty ? 1 : 0);
    EXPECT_EQ(io.bytesWritten, dirty ? 10 + 3 * 23 : 0);
    const std::vector<uint8_t> after = Slot(1, 1);
    ASSERT_EQ(after.size(), before.size());
    if (dirty) {
      // The count is stored in the first two bytes of the slot, and the data reference of item 1
      // directly after the 10-byte head.
      EXPECT_EQ(kestro::internal::LoadInt16(after.data()), 3);
      EXPECT_EQ(kestro::internal::LoadInt32(after.data() + 10), 777);
      // Only the used part of the slot is written; item 4 and beyond keep their bytes.
      EXPECT_TRUE(std::equal(after.begin() + 79, after.end(), before.begin() + 79));
    } else {
      EXPECT_EQ(after, before);
    }
    kestro::internal::FlushPages(fb_);
  }
}

TEST_F(PageIoTest, SameNumberInAnotherKeyOrFileBlockIsAnotherPage) {
  FileBlock* other = CreateOpen("OTHER", 16, {{10, 0}});
  Build(1, 1);
  Build(2, 1);
  Build(1, 1, other);
  PageBuffer* a = Get(1, 1);
  PageBuffer* b = Get(1, 2);
  PageBuffer* c = Get(1, 1, other);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_EQ(a->Page().Item(1).DataRef(), DataRefFor(1, 1, 1));
  EXPECT_EQ(b->Page().Item(1).DataRef(), DataRefFor(2, 1, 1));
  // This value equals that of page a, so it is the owner and the separate buffer that tell the two
  // file blocks apart.
  EXPECT_EQ(c->Page().Item(1).DataRef(), DataRefFor(1, 1, 1));
  EXPECT_EQ(c->Owner, other);
  // The last Build reset the counters, so these are the three misses; the repeated Gets below add
  // none.
  EXPECT_EQ(Io().reads, 3);
  EXPECT_EQ(Get(1, 1), a);
  EXPECT_EQ(Get(1, 2), b);
  EXPECT_EQ(Get(1, 1, other), c);
  EXPECT_EQ(Io().reads, 3);
}

TEST_F(PageIoTest, NewPageBindsWithoutReadingAndReusesTheFreeChainHead) {
  Build(1, 3);
  int32_t n = 0;
  PageBuffer* b = kestro::internal::NewPage(fb_, n, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Status(), Ok());
  // Slots 1 to 3 are in use and the free chain is empty, so the key grows by one slot.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Io().reads, 0) << "a new page's image is not read";
  EXPECT_EQ(b->Owner, fb_);
  EXPECT_EQ(b->PageRef, 4);
  EXPECT_EQ(b->KeyNumber, 1);
  EXPECT_FALSE(b->Dirty);
  EXPECT_EQ(Pool.PoolHead->Prev, b);

  PageBuffer* freed = Get(2);
  ASSERT_NE(freed, nullptr);
  kestro::internal::FreePage(freed);
  EXPECT_EQ(Status(), Ok());
  // Leaves out the write of the chain link that FreePage caused.
  KestroResetIoCounters();
  b = kestro::internal::NewPage(fb_, n, 1);
  ASSERT_NE(b, nullptr);
  // Slot 2 is taken from the chain in preference to a fifth slot.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Io().reads, 1);
  EXPECT_EQ(Io().bytesRead, 4) << "only the chain link is read";
}

TEST_F(PageIoTest, FreedPageIsReleasedAndItsSlotKeepsTheChainLink) {
  Build(1, 3);
  for (int32_t n = 1; n <= 3; ++n) ASSERT_NE(Get(n), nullptr);
  for (int32_t n : {2, 3}) {
    PageBuffer* b = Get(n);
    ASSERT_NE(b, nullptr);
    // The page is changed and marked dirty before it is freed: those changes must be discarded,
    // since writing them later would overwrite the chain link at the start of the slot.
    b->Page().SetItemCount(5);
    kestro::internal::MarkDirty(b);
    kestro::internal::FreePage(b);
    EXPECT_EQ(Status(), Ok());
    EXPECT_EQ(b->Owner, nullptr);
    EXPECT_FALSE(b->Dirty);
    EXPECT_TRUE(FreeBuffersFirst()) << "a freed buffer is reused before any page is evicted";
  }
  // Gives a write left pending by mistake its chance to happen before the links on disk are
  // checked.
  kestro::internal::FlushPages(fb_);
  EXPECT_EQ(kestro::internal::LoadInt32(Slot(1, 2).data()), -1);
  // Page 3 was freed last, so it heads the chain and links to 2, which ends it with -1.
  EXPECT_EQ(kestro::internal::LoadInt32(Slot(1, 3).data()), 2);
  EXPECT_EQ(fb_->Sections[1].FirstFree, 3);
}

TEST_F(PageIoTest, FailedFreeSlotIsReportedAndTheBufferReleasedAllTheSame) {
  Build(1, 2);
  PageBuffer* b = Get(2);
  ASSERT_NE(b, nullptr);
  kestro::internal::MarkDirty(b);
  // Fails the very next write, which is that of the chain link; the dirty page itself is not
  // written when it is freed.
  KestroFailDos(KestroDosWrite, 0, 5);
  kestro::internal::FreePage(b);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(b->Owner, nullptr);
  EXPECT_FALSE(b->Dirty);
  EXPECT_EQ(fb_->Sections[1].FirstFree, -1) << "the chain is unchanged";
}

TEST_F(PageIoTest, DropPagesDiscardsTheChangesOfOneKeyOnly) {
  Build(1, 1);
  Build(2, 1);
  PageBuffer* a = Get(1, 1);
  PageBuffer* b = Get(1, 2);
  a->Page().Item(1).SetDataRef(555);
  b->Page().Item(1).SetDataRef(666);
  kestro::internal::MarkDirty(a);
  kestro::internal::MarkDirty(b);
  const auto order = RingOrder();
  // Sets a failure beforehand, since with a fresh status a call that resets it would go unnoticed.
  kestro::internal::SetError(ErrDosIo);
  kestro::internal::DropPages(fb_, 1);
  EXPECT_EQ(Status(), Failed(ErrDosIo)) << "the status is not touched";
  // Dropped buffers become free where they stand; they are not gathered at PoolHead as after a
  // successful FlushPages.
  EXPECT_EQ(RingOrder(), order);
  EXPECT_EQ(a->Owner, nullptr);
  EXPECT_FALSE(a->Dirty);
  EXPECT_EQ(b->Owner, fb_);
  EXPECT_TRUE(b->Dirty);
  KestroResetIoCounters();
  PageBuffer* again = Get(1, 1);
  ASSERT_NE(again, nullptr);
  // The file still holds 10101 for this item, which shows that the 555 set in the buffer was lost.
  EXPECT_EQ(again->Page().Item(1).DataRef(), DataRefFor(1, 1, 1));
  EXPECT_EQ(Io().reads, 1);
  EXPECT_EQ(Io().writes, 0);
}

TEST_F(PageIoTest, FlushPagesWritesAndReleasesOnlyItsOwnBuffers) {
  FileBlock* other = CreateOpen("OTHER", 16, {{10, 0}});
  Build(1, 3);
  Build(1, 1, other);
  PageBuffer* mine[3];
  for (int n = 1; n <= 3; ++n) mine[n - 1] = Get(n);
  PageBuffer* theirs = Get(1, 1, other);
  // Page 2 stays clean, so the flush releases its buffer without a write: three buffers, two
  // writes, 33 + 79 = 112 bytes.
  kestro::internal::MarkDirty(mine[0]);
  kestro::internal::MarkDirty(mine[2]);
  kestro::internal::MarkDirty(theirs);
  KestroResetIoCounters();
  kestro::internal::FlushPages(fb_);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Io().writes, 2);
  EXPECT_EQ(Io().bytesWritten, (10 + 1 * 23) + (10 + 3 * 23)) << "pages 1 and 3 hold 1 and 3 items";
  for (PageBuffer* b : mine) EXPECT_EQ(b->Owner, nullptr);
  EXPECT_EQ(theirs->Owner, other);
  EXPECT_TRUE(theirs->Dirty);
  EXPECT_EQ(Pool.PoolHead->Prev, theirs) << "free buffers are gathered at PoolHead";

  KestroResetIoCounters();
  kestro::internal::FlushPages(fb_);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Io().seeks + Io().writes + Io().reads, 0);
}

TEST_F(PageIoTest, FlushFileBlockWritesOnlyTheDirtyHeaders) {
  Build(2, 2);
  // Both flags are set by hand, so the result does not depend on what Build left in them.
  fb_->Sections[1].HeaderDirty = false;
  fb_->Sections[2].HeaderDirty = true;
  KestroResetIoCounters();
  kestro::internal::FlushFileBlock(fb_);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Io().writes, 1);
  // One section header takes 25 bytes, and that of key 2 starts at byte 1436 of row 0.
  EXPECT_EQ(Io().bytesWritten, 25);
  EXPECT_FALSE(fb_->Sections[2].HeaderDirty);
  const std::vector<uint8_t> file = kestro_test::ReadFileBytes(dir_.file("PAGES.MIN"));
  ASSERT_GE(file.size(), 1436u + 25);
  EXPECT_EQ(kestro::internal::LoadInt32(file.data() + 1436 + 8), 2) << "key 2's SlotCount";
  EXPECT_EQ(kestro::internal::LoadInt32(file.data() + 8), 0) << "key 1's header was not written";
}

TEST_F(PageIoTest, FailedHeaderWriteStopsFlushFileBlock) {
  Build(1, 1);
  fb_->Sections[1].HeaderDirty = true;
  fb_->Sections[2].HeaderDirty = true;
  // Build has left no dirty page behind, so the first write of this flush is the header of key 1.
  KestroFailDos(KestroDosWrite, 0, 5);
  kestro::internal::FlushFileBlock(fb_);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_TRUE(fb_->Sections[1].HeaderDirty) << "dirty until its write succeeds";
  EXPECT_TRUE(fb_->Sections[2].HeaderDirty) << "the following key is not written";
}

// A damaged slot: its stored ItemCount lies outside 0..62.
TEST_F(PageIoTest, SlotWithACountOutsideTheRangeIsRejected) {
  // The cases are the nearest values on either side of the valid range and the largest one an
  // int16_t can hold.
  for (int16_t count : {-1, 63, 32767}) {
    SCOPED_TRACE(count);
    Build(1, 1);
    PageBuffer* b = Get(1);
    ASSERT_NE(b, nullptr);
    b->Page().SetItemCount(count);
    kestro::internal::MarkDirty(b);
    kestro::internal::FlushPages(fb_);
    ASSERT_EQ(kestro::internal::LoadInt16(Slot(1, 1).data()), count);

    // The flush has freed every buffer of the file block, so the next miss reads into the one at
    // PoolHead.
    PageBuffer* readInto = Pool.PoolHead;
    EXPECT_EQ(Get(1), nullptr);
    EXPECT_EQ(Status(), Failed(ErrDosIo));
    EXPECT_EQ(readInto->Owner, nullptr);
    EXPECT_FALSE(readInto->Dirty);
    EXPECT_FALSE(InRing(fb_, 1, 1));
    PageImage copy;
    // PeekPage applies the same check to its private copy and reports it by its return value.
    EXPECT_FALSE(kestro::internal::PeekPage(fb_, 1, 1, copy));
    // Mend the slot so that the next case starts from a readable page.
    BTOPENREBUILD(fb_);
    ASSERT_EQ(Status(), Ok());
  }
}

TEST_F(PageIoTest, FailedReadLeavesTheBufferFree) {
  Build(1, 11);
  PageBuffer* victim = Get(1);
  for (int n = 2; n <= 10; ++n) ASSERT_NE(Get(n), nullptr);
  KestroFailDos(KestroDosRead, 0, 5);
  EXPECT_EQ(Get(11), nullptr);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(victim->Owner, nullptr);
  EXPECT_FALSE(InRing(fb_, 1, 1)) << "the buffer no longer holds its previous page";
  EXPECT_FALSE(InRing(fb_, 11, 1));
  // The armed fault is used up by one failure, so this read succeeds and finds page 1 intact in
  // the file.
  ASSERT_NE(Get(1), nullptr);
  EXPECT_EQ(Get(1)->Page().Item(1).DataRef(), DataRefFor(1, 1, 1));
}

// Our choice for a victim whose write-back failed: it is released, so its packed image is never
// taken for its page again, and its changes are lost.
TEST_F(PageIoTest, FailedWriteBackKeepsTheVictimDirtyWithItsPage) {
  Build(1, 11);
  PageBuffer* victim = Get(1);
  for (int n = 2; n <= 10; ++n) ASSERT_NE(Get(n), nullptr);
  victim->Page().Item(1).SetDataRef(999);
  kestro::internal::MarkDirty(victim);
  // Recorded before the failing Get, to show that a failed eviction does not move the victim away
  // from PoolHead.
  const auto order = RingOrder();
  KestroResetIoCounters();
  KestroFailDos(KestroDosWrite, 0, 5);
  EXPECT_EQ(Get(11), nullptr);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(Io().reads, 0) << "the read does not follow a failed write-back";
  EXPECT_EQ(victim->Owner, fb_);
  EXPECT_TRUE(victim->Dirty);
  EXPECT_EQ(RingOrder(), order);
  // Reading the item through the page view also shows that the buffer was not left in its packed
  // disk form.
  EXPECT_EQ(victim->Page().Item(1).DataRef(), 999) << "the buffer still holds the page";
  // The next attempt writes the change and takes the buffer.
  ASSERT_NE(Get(11), nullptr);
  EXPECT_FALSE(InRing(fb_, 1, 1));
  PageBuffer* again = Get(1);
  ASSERT_NE(again, nullptr);
  // The value now comes from the file, so the retry did write it before giving the buffer to page
  // 11.
  EXPECT_EQ(again->Page().Item(1).DataRef(), 999);
}

// What an operation does before its first change: the least recently used buffers are written
// back now (keeping their pages and their places), so that binding a new page to them later
// writes nothing; and GetPage refuses a page number outside the key's slots before any I/O.
TEST_F(PageIoTest, CleanLeastRecentWritesAheadAndBindingThenNeedsNoWrite) {
  Build(1, 10);
  for (int n = 1; n <= 10; ++n) kestro::internal::MarkDirty(Get(n));  // page 1 least recently used
  const auto order = RingOrder();
  KestroResetIoCounters();
  // Three of the ten dirty buffers are to be written, counted from PoolHead: those of pages 1 to
  // 3.
  kestro::internal::CleanLeastRecent(fb_, 1, 3);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Io().writes, 3);
  EXPECT_EQ(RingOrder(), order);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(order[i]->Dirty, i >= 3) << i;
    EXPECT_EQ(order[i]->PageRef, i + 1) << "each keeps its page";
  }
  EXPECT_EQ(order[1]->Page().Item(2).DataRef(), DataRefFor(1, 2, 2)) << "still in the buffer";
  // Item 2 starts at byte 33 of the packed slot. Its value 10202 is stored low byte first, so the
  // byte there is 10202 % 256 = 218.
  EXPECT_EQ(Slot(1, 2)[10 + 23], DataRefFor(1, 2, 2) % 256) << "item 2 packed on disk";

  KestroResetIoCounters();
  // BindNewPage takes the slot number on trust from its caller and allocates nothing; key 2 has no
  // slots here. The head was cleaned above, so rebinding it costs no I/O.
  PageBuffer* bound = kestro::internal::BindNewPage(fb_, 10, 2);  // a slot the caller took
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound, order[0]);
  EXPECT_EQ(Io().seeks + Io().reads + Io().writes, 0);

  KestroFailDos(KestroDosWrite, 0, 5);
  // The buffers of pages 2 and 3 are already clean and the rebound one is too, so the first write
  // attempted is that of page 4, in order[3].
  kestro::internal::CleanLeastRecent(fb_, 1, 10);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  KestroResetFaults();
  EXPECT_TRUE(order[3]->Dirty) << "the one whose write failed stays dirty";

  KestroResetIoCounters();
  EXPECT_EQ(Get(11), nullptr);
  EXPECT_EQ(Status(), Failed(ErrDosIo)) << "page 11 of key 1 was never allocated";
  // Row 0 holds the headers, so 0 is no page number, and neither is a negative one.
  EXPECT_EQ(Get(0), nullptr);
  EXPECT_EQ(Get(-1), nullptr);
  EXPECT_EQ(Io().seeks + Io().reads + Io().writes, 0);
}

TEST_F(PageIoTest, FailedWriteBackStopsFlushPages) {
  Build(1, 3);
  PageBuffer* b[3];
  for (int n = 1; n <= 3; ++n) {
    b[n - 1] = Get(n);
    kestro::internal::MarkDirty(b[n - 1]);
  }
  const auto order = RingOrder();
  // The second argument is the number of writes let through first: page 1 goes out, page 2 fails,
  // and the flush ends before page 3.
  KestroFailDos(KestroDosWrite, 1, 5);
  kestro::internal::FlushPages(fb_);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(b[0]->Owner, nullptr) << "written and released";
  EXPECT_EQ(b[1]->Owner, fb_) << "its write failed: it keeps page 2 for a later attempt";
  EXPECT_TRUE(b[1]->Dirty);
  EXPECT_EQ(b[2]->Owner, fb_) << "not visited";
  EXPECT_TRUE(b[2]->Dirty);
  EXPECT_EQ(RingOrder(), order) << "no gathering after a failure";

  KestroResetIoCounters();
  // Releases the buffers the failed flush left dirty, giving up their changes without touching the
  // disk.
  kestro::internal::ForgetFileBlock(fb_);
  EXPECT_EQ(b[2]->Owner, nullptr);
  EXPECT_FALSE(b[2]->Dirty);
  EXPECT_EQ(Io().writes, 0);
}

TEST_F(PageIoTest, FailedSlotAllocationBindsNoBuffer) {
  for (bool dirtyHead : {false, true}) {
    SCOPED_TRACE(dirtyHead ? "dirty head" : "clean head");
    Build(1, 10);
    const int32_t slots = fb_->Sections[1].SlotCount;
    // With as many slots as rows, the next page of key 1 cannot share a row that key 2 already
    // added, so it needs a row of its own.
    ASSERT_EQ(fb_->RowCount, slots);
    PageBuffer* head = Get(1);
    for (int n = 2; n <= 10; ++n) ASSERT_NE(Get(n), nullptr);
    ASSERT_EQ(Pool.PoolHead, head);
    if (dirtyHead) kestro::internal::MarkDirty(head);
    // The new page needs a new row; its zero fill is the (next) write, and it fails.
    KestroFailDos(KestroDosWrite, dirtyHead ? 1 : 0, 5);
    int32_t n = 0;
    EXPECT_EQ(kestro::internal::NewPage(fb_, n, 1), nullptr);
    EXPECT_EQ(Status(), Failed(ErrDosIo));
    EXPECT_FALSE(InRing(fb_, slots + 1, 1));
    // The slot number taken for the new page is given back, so the next allocation can use it
    // again.
    EXPECT_EQ(fb_->Sections[1].SlotCount, slots);
    EXPECT_TRUE(InRing(fb_, 1, 1)) << "the head keeps its page, written back if it was dirty";
    // NewPage cleans the head before it takes a slot, so a dirty head has already been written
    // when the allocation fails.
    EXPECT_FALSE(head->Dirty);
    KestroResetFaults();
    // Frees the buffers again, so the second case starts with an empty ring; its Build appends ten
    // more pages.
    kestro::internal::FlushPages(fb_);
  }
}

TEST_F(PageIoTest, ForgetFileBlockReleasesItsBuffersWithoutWriting) {
  FileBlock* other = CreateOpen("OTHER", 16, {{10, 0}});
  Build(1, 2);
  Build(1, 1, other);
  kestro::internal::MarkDirty(Get(1));
  kestro::internal::MarkDirty(Get(2, 1));
  PageBuffer* theirs = Get(1, 1, other);
  kestro::internal::MarkDirty(theirs);
  KestroResetIoCounters();
  kestro::internal::ForgetFileBlock(fb_);
  EXPECT_FALSE(InRing(fb_, 1, 1));
  EXPECT_FALSE(InRing(fb_, 2, 1));
  EXPECT_EQ(theirs->Owner, other);
  EXPECT_TRUE(theirs->Dirty);
  EXPECT_EQ(Io().writes, 0);
}

TEST_F(PageIoTest, PeekPageLeavesRingOrderAndStatusAlone) {
  Build(1, 3);
  PageBuffer* one = Get(1);
  ASSERT_NE(Get(2), nullptr);
  // The buffer is deliberately not marked dirty. The file still says 10101, so seeing 555 below
  // can come from the ring alone.
  one->Page().Item(1).SetDataRef(555);  // changed in the ring, not yet written
  const auto order = RingOrder();
  kestro::internal::SetError(ErrKeyNotFound);
  KestroResetIoCounters();

  PageImage image;
  // The view refers to image and is made once; it shows whatever the latest PeekPage has put
  // there.
  const Page copy = kestro::internal::ViewOf(fb_, 1, image);
  ASSERT_TRUE(kestro::internal::PeekPage(fb_, 1, 1, image));
  EXPECT_EQ(copy.Item(1).DataRef(), 555) << "the ring's version";
  EXPECT_EQ(Io().reads, 0);

  ASSERT_TRUE(kestro::internal::PeekPage(fb_, 3, 1, image));
  EXPECT_EQ(Io().reads, 1);
  EXPECT_EQ(copy.ItemCount(), 3);
  EXPECT_EQ(copy.Item(3).DataRef(), DataRefFor(1, 3, 3));
  // A page that is not in the ring is read into the caller's image, without binding a buffer or
  // evicting another page.
  EXPECT_FALSE(InRing(fb_, 3, 1));

  KestroFailDos(KestroDosRead, 0, 5);
  // A failed read is told by the return value alone; the status still carries the code set before
  // the calls.
  EXPECT_FALSE(kestro::internal::PeekPage(fb_, 3, 1, image));

  EXPECT_EQ(RingOrder(), order);
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
}

}  // namespace
