// The examination extensions the tool is built on: geometry, sections, free-chain links and
// decoded pages, each leaving the status pair as it found it and refusing unknown handles.
#include <cstring>
#include <string>

#include "support/kestro_test.h"

namespace {

using kestro_test::Failed;
using kestro_test::KeyBuffer;
using kestro_test::Ok;
using kestro_test::Status;
using kestro_test::TaskTest;

class Examine : public TaskTest {
 protected:
  // Leaves a failed pair behind (a key that is not there), which every extension must keep.
  void FailAFind(FileBlockHandle fb) {
    // An Ok pair could not show whether an extension had reset the status to success, so the tests
    // that check this start from a failed one.
    int32_t ref = 0;
    BTFINDKEY(fb, 1, &ref, KeyBuffer("absent").bytes);
    ASSERT_EQ(Status(), Failed(ErrKeyNotFound));
  }

  // Enters k0001, k0002 and so on with reference i. The zero padding makes key order the same as
  // number order, so an item's place in a page tells its reference. No records are added for these
  // references.
  void AddKeys(FileBlockHandle fb, int count) {
    for (int i = 1; i <= count; ++i) {
      char text[8];
      std::snprintf(text, sizeof text, "k%04d", i);
      BTADDKEY(fb, 1, i, KeyBuffer(text).bytes);
      ASSERT_EQ(Status(), Ok()) << i;
    }
  }
};

TEST_F(Examine, RefusesUnknownHandlesAndSections) {
  FileBlockHandle fb = CreateOpen("CUST", 20, {{6, 0}});
  KestroFileBlockInfo geometry{};
  KestroSectionInfo section{};
  KestroPageInfo page{};
  int32_t next = 0;
  int dummy = 0;
  // The address of a local int is not null, yet no call ever returned it as a handle, so a check
  // for null alone would not refuse it.
  FileBlockHandle stranger = reinterpret_cast<FileBlockHandle>(&dummy);
  EXPECT_FALSE(KestroGetFileBlockInfo(stranger, &geometry));
  EXPECT_FALSE(KestroGetFileBlockInfo(nullptr, &geometry));
  EXPECT_FALSE(KestroGetSectionInfo(stranger, 0, &section));
  EXPECT_FALSE(KestroGetSectionInfo(fb, 2, &section));  // one key only
  EXPECT_FALSE(KestroGetSectionInfo(fb, -1, &section));
  EXPECT_FALSE(KestroReadSlotLink(stranger, 0, 1, &next));
  EXPECT_FALSE(KestroReadSlotLink(fb, 0, 1, &next));  // no record 1 in the file yet
  EXPECT_FALSE(KestroReadPage(stranger, 1, 1, &page));
  EXPECT_FALSE(KestroReadPage(fb, 1, 1, &page));  // the index has no page yet
  EXPECT_FALSE(KestroReadPage(fb, 0, 1, &page));  // section 0 has no pages
  // The same structures are filled once the arguments are valid, which shows that the refusals
  // above came from the handle, section or slot.
  EXPECT_TRUE(KestroGetFileBlockInfo(fb, &geometry));
  EXPECT_TRUE(KestroGetSectionInfo(fb, 1, &section));
}

TEST_F(Examine, SectionsAndGeometryAreThoseInForce) {
  FileBlockHandle fb = CreateOpen("CUST", 100, {{10, 0}, {20, 1}});
  int32_t n = 0;
  char record[100] = {};
  for (int i = 0; i < 3; ++i) BTADDREC(fb, &n, record);
  // Records 1 to 3 were added, so freeing 2 gives a chain of one slot, while slotCount stays 3
  // because it counts freed slots too.
  BTDELETEREC(fb, 2);
  BTADDKEY(fb, 2, 1, KeyBuffer("a").bytes);
  FailAFind(fb);

  KestroFileBlockInfo geometry{};
  ASSERT_TRUE(KestroGetFileBlockInfo(fb, &geometry));
  EXPECT_EQ(geometry.isOpen, 1);
  EXPECT_EQ(geometry.fileKeyCount, 2);
  // Key 2's part of a row starts at 1436 and its page takes 2056 bytes, as sectionOffset and
  // slotSize show below, so a row is 3492 bytes.
  EXPECT_EQ(geometry.rowSize, 1436 + 2056);
  EXPECT_EQ(geometry.rowCount, 1);
  EXPECT_EQ(std::string(geometry.dataName), dir_.path() + "/CUST.MDA");
  EXPECT_EQ(std::string(geometry.indexName), dir_.path() + "/CUST.MIN");

  KestroSectionInfo records{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 0, &records));
  EXPECT_EQ(records.firstFree, 2);
  EXPECT_EQ(records.freeCount, 1);
  EXPECT_EQ(records.slotCount, 3);
  EXPECT_EQ(records.slotSize, 100);
  EXPECT_EQ(records.root, 0);

  KestroSectionInfo key{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 2, &key));
  EXPECT_EQ(key.keyLength, 20);
  EXPECT_EQ(key.allowDuplicates, 1);
  EXPECT_EQ(key.slotSize, 2056);
  EXPECT_EQ(key.sectionOffset, 1436);
  EXPECT_EQ(key.root, 1);
  EXPECT_EQ(key.keyTotal, 1);
  // The value -1 marks an empty free chain, whereas a root of 0 means there is no tree.
  EXPECT_EQ(key.firstFree, -1);
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
}

TEST_F(Examine, SlotLinksFollowTheFreeChain) {
  FileBlockHandle fb = CreateOpen("CUST", 16, {});
  int32_t n = 0;
  char record[16] = {'x'};
  for (int i = 0; i < 10; ++i) BTADDREC(fb, &n, record);
  // Each freed slot links to the one freed before it, so this order gives the chain 2, 9, 5 and
  // then -1 for the end.
  for (int32_t gone : {5, 9, 2}) BTDELETEREC(fb, gone);
  BTGETREC(fb, 99, record);  // past the end: a failed pair to keep
  ASSERT_EQ(Status(), Failed(ErrShortRead));
  // Slot 1 is still in use: its link is just the record's first four bytes, 'x' and three zeros,
  // which read as 120 in little-endian order. The call does not check that a slot is free.
  const std::pair<int32_t, int32_t> links[] = {{2, 9}, {9, 5}, {5, -1}, {1, 'x'}};
  for (const auto& [slot, expected] : links) {
    int32_t next = 0;
    ASSERT_TRUE(KestroReadSlotLink(fb, 0, slot, &next)) << slot;
    EXPECT_EQ(next, expected) << slot;
  }
  int32_t next = 0;
  EXPECT_FALSE(KestroReadSlotLink(fb, 0, 11, &next));  // past the end of the data file
  EXPECT_FALSE(KestroReadSlotLink(fb, 0, 0, &next));
  EXPECT_EQ(Status(), Failed(ErrShortRead));
}

TEST_F(Examine, PagesComeFromTheRingBeforeTheyAreWritten) {
  FileBlockHandle fb = CreateOpen("CUST", 16, {{6, 0}});
  AddKeys(fb, 5);  // one root leaf, still only in the ring
  FailAFind(fb);
  KestroSectionInfo key{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 1, &key));
  KestroPageInfo page{};
  ASSERT_TRUE(KestroReadPage(fb, 1, key.root, &page));
  EXPECT_EQ(page.itemCount, 5);
  // A child0 of 0 marks a leaf, and each leaf item has a subtreeCount of 1 because it counts
  // itself.
  EXPECT_EQ(page.child0, 0);
  EXPECT_EQ(page.items[4].dataRef, 5);
  EXPECT_EQ(page.items[4].subtreeCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.items[4].key), page.items[4].keyLength),
            "k0005");
  EXPECT_EQ(page.items[5].keyLength, 0);  // items beyond the count are zero
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
}

TEST_F(Examine, PageCountsAddUpAfterAReopen) {
  FileBlockHandle fb = CreateOpen("CUST", 16, {{6, 0}});
  AddKeys(fb, 200);
  // Closing writes the pages out, so the reads below see the tree as the reopened files hold it.
  BTCLOSEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  KestroSectionInfo key{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 1, &key));
  KestroPageInfo root{};
  ASSERT_TRUE(KestroReadPage(fb, 1, key.root, &root));
  ASSERT_NE(root.child0, 0);  // 200 keys need a second level
  // An item's subtreeCount covers the item itself and the entries below it, so adding child0Count,
  // the entries left of the first item, must give all 200.
  int64_t total = root.child0Count;
  for (int i = 0; i < root.itemCount; ++i) total += root.items[i].subtreeCount;
  EXPECT_EQ(total, 200);
  KestroPageInfo first{};
  ASSERT_TRUE(KestroReadPage(fb, 1, root.child0, &first));
  // The first child is a leaf, so the entries counted under it are exactly its own items,
  // beginning with the smallest key, k0001.
  EXPECT_EQ(first.itemCount, root.child0Count);
  EXPECT_EQ(first.items[0].dataRef, 1);
  EXPECT_FALSE(KestroReadPage(fb, 1, key.slotCount + 1, &first));
}

}  // namespace
