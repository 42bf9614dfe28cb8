// The page pool's size as a caller sets it: the rules for when a size is taken, what a refused
// size leaves, and the pool counters.
#include <climits>

#include "pages/page_pool.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using kestro::Pool;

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
      {"allocation fails while growing", 100, false, 50, ErrNoPageMemory},
      {"first allocation fails", 100, false, 0, ErrNoPageMemory},
  };
  NewTask();
  FileBlockHandle fb = CreateOpen("A");
  BTCLOSEFILEBLOCK(fb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fileBlockOpen) BTOPENFILEBLOCK(fb);
    kestro::PageBuffer* head = Pool.PoolHead;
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

}  // namespace
}  // namespace kestro_test
