// The page pool's size as a caller sets it: the rules for when a size is taken, what a refused
// size leaves, and the pool counters.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "fileblock/file_block.h"
#include "pages/page_pool.h"
#include "support/index_reader.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using kestro::internal::Pool;

// Restores the default size, which outlives a test when the binary runs them in one process.
class PoolSize : public ::testing::Test {
 protected:
  void TearDown() override {
    KestroResetFaults();
    if (task_ != nullptr) BTDISPOSETASK(&task_);
    KestroSetPagePoolSize(10);
  }
  void NewTask() {
    BTNEWTASK(&task_, PString(dir_.path()), 0);
    ASSERT_NE(task_, nullptr);
  }
  FileBlockHandle CreateOpen(std::string_view name) {
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task_, PString(name), 8, 1, KeyDescription({{10, 0}}));
    EXPECT_EQ(Status(), Ok());
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
    return fb;
  }

  ScratchDir dir_;
  TaskHandle task_ = nullptr;
};

TEST_F(PoolSize, DefaultIsTenAndASizeSetBeforeTheFirstTaskBuildsThePool) {
  EXPECT_EQ(KestroGetPagePoolSize(), 10);
  KestroSetPagePoolSize(64);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(KestroGetPagePoolSize(), 64);
  EXPECT_EQ(Pool.PoolHead, nullptr) << "no task yet, so no pool";
  NewTask();
  EXPECT_EQ(Pool.PoolSize, 64);
  // Kept until changed: the pool is released with the last task and built again at 64.
  BTDISPOSETASK(&task_);
  EXPECT_EQ(Pool.PoolHead, nullptr);
  NewTask();
  EXPECT_EQ(Pool.PoolSize, 64);
  EXPECT_EQ(KestroGetPagePoolSize(), 64);
}

TEST_F(PoolSize, AnExistingPoolIsRebuiltWhileNoFileBlockIsOpen) {
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  KeyBuffer key("alpha");
  BTADDKEY(fb, 1, 1, key.get());
  BTCLOSEFILEBLOCK(fb);  // a closed file block does not hold the size back
  KestroSetPagePoolSize(1000);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Pool.PoolSize, 1000);
  BTOPENFILEBLOCK(fb);
  int32_t ref = 0;
  BTFINDKEY(fb, 1, &ref, key.get());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(ref, 1);
  // Shrinking back works the same way.
  BTCLOSEFILEBLOCK(fb);
  KestroSetPagePoolSize(10);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Pool.PoolSize, 10);
}

// A close whose page write fails keeps the block open with its page in the pool, so the size
// cannot change under it; once a close has written the page, a new size drops the pool's pages
// and the block's own list of buffers with them, so that disposing of it later touches no
// released buffer (the sanitizer build sees one).
TEST_F(PoolSize, ANewSizeWaitsForTheCloseThatWritesThePagesAFailedCloseLeft) {
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  KeyBuffer key("alpha");
  BTADDKEY(fb, 1, 1, key.get());
  KestroResetPoolCounters();
  KestroFailDos(KestroDosWrite, 0, 5);  // the root's write-back
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Failed(ErrCloseFailed));
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  EXPECT_EQ(counters.writeBacks, 0) << "a failed write-back is no write-back";
  ASSERT_NE(fb->PoolBuffers, nullptr) << "the unwritten page is still in the pool";
  KestroSetPagePoolSize(40);
  EXPECT_EQ(Status(), Failed(ErrPoolInUse));
  EXPECT_NE(fb->PoolBuffers, nullptr);
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  KestroGetPoolCounters(&counters);
  EXPECT_EQ(counters.writeBacks, 1);
  KestroSetPagePoolSize(40);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(fb->PoolBuffers, nullptr);
  BTDISPOSEFILEBLOCK(&fb);
  EXPECT_EQ(Status(), Ok());
}

// Every refusal gives a class-4 code and leaves the size, the pool and its buffers as they were.
TEST_F(PoolSize, ARefusedSizeChangesNothing) {
  struct Case {
    const char* what;
    int32_t buffers;
    bool fileBlockOpen;
    int32_t allocationsBeforeFault;  // -1: memory suffices
    int16_t code;
  };
  const Case cases[] = {
      {"below ten", 9, false, -1, ErrPoolSizeRange},
      {"zero", 0, false, -1, ErrPoolSizeRange},
      {"negative", -20, false, -1, ErrPoolSizeRange},
      {"a file block is open", 20, true, -1, ErrPoolInUse},
      {"below ten while open", 5, true, -1, ErrPoolSizeRange},
      {"more than memory allows", INT32_MAX, false, -1, ErrNoPageMemory},
      {"allocation fails within the first ten", 100, false, 7, ErrNoPageMemory},
      {"first allocation fails", 100, false, 0, ErrNoPageMemory},
  };
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  BTCLOSEFILEBLOCK(fb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fileBlockOpen) BTOPENFILEBLOCK(fb);
    kestro::internal::PageBuffer* head = Pool.PoolHead;
    KestroFailAllocation(c.allocationsBeforeFault);
    KestroSetPagePoolSize(c.buffers);
    EXPECT_EQ(Status(), Failed(c.code));
    EXPECT_EQ(BTERRORCLASS(), 4);
    KestroFailAllocation(-1);
    EXPECT_EQ(KestroGetPagePoolSize(), 10);
    EXPECT_EQ(Pool.PoolHead, head);
    EXPECT_EQ(Pool.PoolSize, 10);
    if (c.fileBlockOpen) BTCLOSEFILEBLOCK(fb);
  }
}

TEST_F(PoolSize, ARefusedByteSizeChangesNothing) {
  const int64_t least = int64_t{10} * KestroPageBufferBytes();
  struct Case {
    const char* what;
    int64_t bytes;
    bool fileBlockOpen;
    int32_t allocationsBeforeFault;  // -1: memory suffices
    int16_t code;
  };
  const Case cases[] = {
      {"below ten buffers", least - 1, false, -1, ErrPoolSizeRange},
      {"zero", 0, false, -1, ErrPoolSizeRange},
      {"negative", -least, false, -1, ErrPoolSizeRange},
      {"a file block is open", 4 * least, true, -1, ErrPoolInUse},
      {"more than memory allows", INT64_MAX / 2, false, -1, ErrNoPageMemory},
      {"allocation fails within the first ten", 4 * least, false, 7, ErrNoPageMemory},
  };
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  BTCLOSEFILEBLOCK(fb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fileBlockOpen) BTOPENFILEBLOCK(fb);
    kestro::internal::PageBuffer* head = Pool.PoolHead;
    KestroFailAllocation(c.allocationsBeforeFault);
    KestroSetPagePoolBytes(c.bytes);
    EXPECT_EQ(Status(), Failed(c.code));
    KestroFailAllocation(-1);
    EXPECT_EQ(KestroGetPagePoolBytes(), 0);
    EXPECT_EQ(KestroGetPagePoolSize(), 10);
    EXPECT_EQ(Pool.PoolHead, head);
    EXPECT_EQ(Pool.PoolSize, 10);
    if (c.fileBlockOpen) BTCLOSEFILEBLOCK(fb);
  }
  KestroSetPagePoolBytes(least);  // the least is taken
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(KestroGetPagePoolBytes(), least);
  EXPECT_GE(KestroGetPagePoolSize(), 10);
  KestroSetPagePoolSize(10);  // and a size in buffers replaces it
  EXPECT_EQ(KestroGetPagePoolBytes(), 0);
}

TEST_F(PoolSize, ASizeMemoryCannotHoldIsRefusedBeforeTheFirstTask) {
  KestroSetPagePoolSize(INT32_MAX);
  EXPECT_EQ(Status(), Failed(ErrNoPageMemory));
  EXPECT_EQ(KestroGetPagePoolSize(), 10);
}

TEST_F(PoolSize, GetterAndBufferBytesLeaveThePairAlone) {
  KestroSetPagePoolSize(3);
  ASSERT_EQ(Status(), Failed(ErrPoolSizeRange));
  EXPECT_EQ(KestroGetPagePoolSize(), 10);
  EXPECT_GE(KestroPageBufferBytes(), 3916);  // a page image at least
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  KestroResetPoolCounters();
  EXPECT_EQ(Status(), Failed(ErrPoolSizeRange));
}

TEST_F(PoolSize, CountersCountHitsMissesAndWriteBacks) {
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  KeyBuffer key("alpha");
  BTADDKEY(fb, 1, 1, key.get());  // one root page, dirty
  BTCLOSEFILEBLOCK(fb);
  KestroPoolCounters c{};
  KestroGetPoolCounters(&c);
  EXPECT_GE(c.writeBacks, 1);
  KestroResetPoolCounters();
  KestroGetPoolCounters(&c);
  EXPECT_EQ(c.hits, 0);
  EXPECT_EQ(c.misses, 0);
  EXPECT_EQ(c.writeBacks, 0);

  BTOPENFILEBLOCK(fb);
  int32_t ref = 0;
  BTFINDKEY(fb, 1, &ref, key.get());  // the root is read: a miss
  KestroGetPoolCounters(&c);
  EXPECT_EQ(c.misses, 1);
  EXPECT_EQ(c.hits, 0);
  BTFINDKEY(fb, 1, &ref, key.get());  // and now found in the pool
  KestroGetPoolCounters(&c);
  EXPECT_EQ(c.misses, 1);
  EXPECT_EQ(c.hits, 1);
  BTCLOSEFILEBLOCK(fb);  // nothing changed: nothing written back
  KestroGetPoolCounters(&c);
  EXPECT_EQ(c.writeBacks, 0);
}

// What a closed file block holds: the data file byte for byte, and per key its header and every
// page reachable from the root as decoded from its slot (bytes past a page's items are stale
// leftovers of earlier write-backs, whose number depends on the pool).
struct Stored {
  std::vector<uint8_t> data;
  std::vector<std::vector<int32_t>> headers;
  std::map<std::pair<int, int32_t>, std::pair<std::vector<std::string>, std::vector<int32_t>>>
      pages;
  std::vector<std::vector<Entry>> entries;
  bool operator==(const Stored&) const = default;
};

void CollectPages(const IndexReader& reader, int key, int32_t n, int level, Stored& out) {
  if (n == 0 || level > 6) return;
  const IndexPage page = reader.Page(key, n);
  std::vector<int32_t> refs = page.DataRefs();
  refs.push_back(page.child0);
  refs.push_back(page.child0Count);
  for (const IndexItem& item : page.items) {
    refs.push_back(item.child);
    refs.push_back(item.subtreeCount);
  }
  out.pages[{key, n}] = {page.Keys(), refs};
  CollectPages(reader, key, page.child0, level + 1, out);
  for (const IndexItem& item : page.items) CollectPages(reader, key, item.child, level + 1, out);
}

// A seeded workload on two keys (unique and with duplicates): adds, deletes of a third, a full
// scan; every index verified before the close.
Stored RunWorkload(const ScratchDir& dir, TaskHandle task, int entries) {
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task, PString("WORK"), 8, 2, KeyDescription({{20, 0}, {7, 1}}));
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  std::vector<int> order(entries);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto keyOf = [](int v, int length) {
    char text[32];
    std::snprintf(text, sizeof text, "%020d", v);
    return std::string(text + 20 - length);
  };
  for (int v : order) {
    int32_t ref = 0;
    BTADDREC(fb, &ref, "recordxx");
    BTADDKEY(fb, 1, ref, PString(keyOf(v, 20)));
    BTADDKEY(fb, 2, ref, PString(keyOf(v % 500, 7)));
    EXPECT_EQ(Status(), Ok());
  }
  for (int i = 0; i < entries; i += 3) {
    KeyBuffer key(keyOf(order[i], 20));
    int32_t ref = 0;
    BTFINDKEY(fb, 1, &ref, key.get());
    BTDELETEKEY(fb, 1, ref, key.get());
    BTDELETEKEY(fb, 2, ref, PString(keyOf(order[i] % 500, 7)));
    EXPECT_EQ(Status(), Ok());
  }
  BTCLEARKEY(fb, 2);
  int scanned = 0;
  for (KeyBuffer key;; ++scanned) {
    int32_t ref = 0;
    BTNEXTKEY(fb, 2, &ref, key.get());
    if (!BTOK()) break;
  }
  EXPECT_EQ(scanned, BTUSEDKEYS(fb, 2));
  char message[200];
  for (int16_t k = 1; k <= 2; ++k)
    EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << message;
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  Stored out;
  out.data = ReadFileBytes(dir.file("WORK.MDA"));
  IndexReader reader(dir.file("WORK.MIN"), {20, 7});
  for (int key = 1; key <= 2; ++key) {
    const IndexHeader h = reader.Header(key);
    out.headers.push_back({h.firstFree, h.freeCount, h.slotCount, h.root, h.keyTotal});
    CollectPages(reader, key, h.root, 1, out);
    out.entries.push_back(reader.Entries(key));
  }
  BTDISPOSEFILEBLOCK(&fb);
  return out;
}

TEST_F(PoolSize, ALargePoolStoresWhatTheRingOfTenStores) {
  NewTask();
  const Stored ring = RunWorkload(dir_, task_, 6000);
  EXPECT_EQ(ring.entries[0].size(), 4000u);
  struct Case {
    const char* what;
    int32_t buffers;
    int64_t bytes;
  };
  const Case cases[] = {
      {"64 MiB of buffers", 17000, 0},
      {"64 MiB in bytes", 0, int64_t{64} << 20},
      // Few buffers, built for pages of one key and taken by pages of the other.
      {"three rings' worth in bytes", 0, int64_t{30} * KestroPageBufferBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes > 0)
      KestroSetPagePoolBytes(c.bytes);
    else
      KestroSetPagePoolSize(c.buffers);
    ASSERT_EQ(Status(), Ok());
    const Stored large = RunWorkload(dir_, task_, 6000);
    EXPECT_TRUE(large == ring) << "the pages, headers or records differ";
  }
}

// A pool given in bytes sizes each buffer beyond the first ten to its first page, so the same
// memory holds more pages than a pool given in buffers; it stays within its bytes.
TEST_F(PoolSize, APoolInBytesHoldsPagesAtTheirOwnSize) {
  const int64_t bytes = int64_t{4} << 20;
  KestroSetPagePoolBytes(bytes);
  ASSERT_EQ(Status(), Ok());
  NewTask();
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task_, PString("SIZED"), 8, 1, KeyDescription({{20, 0}}));
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  for (int i = 0; i < 60000; ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "%020d", i * 7919 % 60000);
    BTADDKEY(fb, 1, i + 1, PString(text));
  }
  ASSERT_EQ(Status(), Ok());
  const int32_t byCount = static_cast<int32_t>(bytes / KestroPageBufferBytes());
  std::size_t taken = 0;
  kestro::internal::PageBuffer* b = Pool.PoolHead;
  for (int32_t i = 0; i < Pool.Built; ++i, b = b->Next) {
    taken += sizeof(*b) + std::size_t(b->Room);
    EXPECT_EQ(b->OwnBytes, nullptr) << "one key length: no buffer needs more room";
  }
  EXPECT_LE(taken, std::size_t(bytes));
  // The index is more than a pool of 4 MiB given in buffers holds, and this one holds it all.
  KestroSectionInfo section{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 1, &section));
  EXPECT_GT(section.slotCount, byCount);
  EXPECT_GE(Pool.Built, section.slotCount);
  KestroResetPoolCounters();
  for (int i = 0; i < 60000; i += 7) {
    char text[24];
    std::snprintf(text, sizeof text, "%020d", i);
    int32_t ref = 0;
    BTFINDKEY(fb, 1, &ref, PString(text));
    ASSERT_EQ(Status(), Ok());
  }
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  EXPECT_EQ(counters.misses, 0);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
}

// A buffer built for a short key's page that must take a longer key's page needs memory; when it
// is refused the operation fails with 10000 and changes nothing, and succeeds once memory is back.
TEST_F(PoolSize, ABufferTooSmallForItsNextPageNeedsMemoryFirst) {
  KestroSetPagePoolBytes(int64_t{20} * KestroPageBufferBytes());
  ASSERT_EQ(Status(), Ok());
  NewTask();
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task_, PString("MIXED"), 8, 2, KeyDescription({{4, 0}, {50, 0}}));
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  for (int i = 0; i < 10000; ++i) {  // far more short pages than buffers
    char text[8];
    std::snprintf(text, sizeof text, "%04d", i * 7919 % 10000);
    BTADDKEY(fb, 1, i + 1, PString(text));
  }
  ASSERT_EQ(Status(), Ok());
  KestroFailAllocation(0);
  int failed = -1;
  for (int i = 0; i < 3000 && failed < 0; ++i) {
    const std::string text = "long key " + std::to_string(i * 7919 % 3000);
    BTADDKEY(fb, 2, i + 1, PString(text));
    if (!BTOK()) failed = i;
  }
  KestroFailAllocation(-1);
  ASSERT_GE(failed, 0) << "some add must take a buffer built for a short page";
  EXPECT_EQ(Status(), Failed(ErrNoPageMemory));
  EXPECT_EQ(BTUSEDKEYS(fb, 2), failed);
  char message[200];
  for (int16_t k = 1; k <= 2; ++k)
    EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << message;
  const std::string text = "long key " + std::to_string(failed * 7919 % 3000);
  BTADDKEY(fb, 2, failed + 1, PString(text));
  EXPECT_EQ(Status(), Ok());
  EXPECT_TRUE(KestroVerifyIndex(fb, 2, message, sizeof message)) << message;
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
}

// A new index row (1,436 zero bytes for one 10-byte key) is written in 256-byte steps with the
// ring of ten, and in one write with a larger pool; the files come out the same.
TEST_F(PoolSize, ANewRowIsOneWriteWithALargerPool) {
  struct Case {
    int32_t buffers;
    int64_t writes;
  };
  const Case cases[] = {{10, 6}, {40, 1}};
  std::vector<std::vector<uint8_t>> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffers);
    KestroSetPagePoolSize(c.buffers);
    ASSERT_EQ(Status(), Ok());
    NewTask();
    FileBlockHandle fb = CreateOpen("ROW");
    KestroResetIoCounters();
    BTADDKEY(fb, 1, 1, PString("first"));  // the root page takes row 1
    ASSERT_EQ(Status(), Ok());
    KestroIoCounters io{};
    KestroGetIoCounters(&io);
    EXPECT_EQ(io.writes, c.writes);
    EXPECT_EQ(io.bytesWritten, 1436);
    BTCLOSEFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    files.push_back(ReadFileBytes(dir_.file("ROW.MIN")));
    BTDISPOSEFILEBLOCK(&fb);
    BTDISPOSETASK(&task_);
  }
  EXPECT_EQ(files[0], files[1]);
}

// A large pool allocates a buffer when a page first needs one, so its memory follows use; an
// allocation that fails then stops the operation with 10000 before it changes anything.
TEST_F(PoolSize, BuffersAreAllocatedAsPagesFirstNeedThem) {
  KestroSetPagePoolSize(5000);
  NewTask();
  EXPECT_EQ(Pool.Built, 10) << "the ring of ten is built whole, the rest waits";
  FileBlockHandle fb = CreateOpen("LAZY");
  for (int i = 0; i < 3000; ++i) {  // some 80 pages of 10-byte keys
    char text[16];
    std::snprintf(text, sizeof text, "%08d", i * 7919 % 3000);
    BTADDKEY(fb, 1, i + 1, PString(text));
  }
  ASSERT_EQ(Status(), Ok());
  KestroSectionInfo section{};
  ASSERT_TRUE(KestroGetSectionInfo(fb, 1, &section));
  EXPECT_GE(Pool.Built, section.slotCount) << "every page of the index is held";
  EXPECT_LE(Pool.Built, section.slotCount + 10) << "but few buffers beyond its pages";

  // Every further page needs a new buffer; with memory refused the add fails and changes nothing.
  KestroFailAllocation(0);
  int failed = -1;
  for (int i = 3000; i < 6000 && failed < 0; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", i);
    BTADDKEY(fb, 1, i + 1, PString(text));
    if (!BTOK()) failed = i;
  }
  KestroFailAllocation(-1);
  ASSERT_GE(failed, 0) << "an add that splits a page must need a buffer";
  EXPECT_EQ(Status(), Failed(ErrNoPageMemory));
  EXPECT_EQ(BTUSEDKEYS(fb, 1), failed);
  char message[200];
  EXPECT_TRUE(KestroVerifyIndex(fb, 1, message, sizeof message)) << message;
  char text[16];
  std::snprintf(text, sizeof text, "%08d", failed);
  BTADDKEY(fb, 1, failed + 1, PString(text));  // memory back: the same add now succeeds
  EXPECT_EQ(Status(), Ok());
  EXPECT_TRUE(KestroVerifyIndex(fb, 1, message, sizeof message)) << message;
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
}

// Closing a file block that holds few buffers looks at those, not at the pool; so does
// disposing of it.
TEST_F(PoolSize, ClosingASmallBlockCostsItsOwnBuffersOnly) {
  KestroSetPagePoolSize(20000);
  NewTask();
  FileBlockHandle big = CreateOpen("BIG");
  for (int i = 0; i < 20000; ++i) {  // several hundred pages, all kept in the pool
    char text[16];
    std::snprintf(text, sizeof text, "%08d", i * 7919 % 20000);
    BTADDKEY(big, 1, i + 1, PString(text));
  }
  ASSERT_EQ(Status(), Ok());
  FileBlockHandle small = CreateOpen("SMALL");
  BTADDKEY(small, 1, 1, PString("one"));
  const uint64_t before = Pool.BuffersVisited;
  BTCLOSEFILEBLOCK(small);
  EXPECT_EQ(Status(), Ok());
  BTDISPOSEFILEBLOCK(&small);
  EXPECT_LE(Pool.BuffersVisited - before, 4u);
  BTCLOSEFILEBLOCK(big);
  EXPECT_EQ(Status(), Ok());
}

}  // namespace
}  // namespace kestro_test
