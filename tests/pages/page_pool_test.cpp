// The ring of page buffers: building and releasing it, and the order kept by TouchBuffer and
// GatherFreeBuffers, checked on hand-built rings named by letters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fileblock/file_block.h"
#include "frame/status.h"
#include "kestro.h"
#include "kestro_testing.h"
#include "pages/page_pool.h"

namespace {

using kestro::internal::PageBuffer;
using kestro::internal::Pool;

// Walks the ring both ways and fails the test on a broken link or a wrong size.
void ExpectWellLinked() {
  ASSERT_NE(Pool.PoolHead, nullptr);
  PageBuffer* b = Pool.PoolHead;
  for (int i = 0; i < Pool.PoolSize; ++i, b = b->Next) ASSERT_EQ(b->Next->Prev, b);
  EXPECT_EQ(b, Pool.PoolHead) << "Next does not return to PoolHead after PoolSize steps";
  b = Pool.PoolHead;
  for (int i = 0; i < Pool.PoolSize; ++i) b = b->Prev;
  EXPECT_EQ(b, Pool.PoolHead) << "Prev does not return to PoolHead after PoolSize steps";
}

class PagePoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    KestroFailAllocation(-1);
    kestro::internal::DestroyPagePool();
  }
};

TEST_F(PagePoolTest, BuildsAClosedRingOfFreeZeroedBuffers) {
  EXPECT_TRUE(kestro::internal::CreatePagePool(10));
  EXPECT_TRUE(kestro::internal::LastOk());
  EXPECT_EQ(Pool.PoolSize, 10);
  ExpectWellLinked();
  PageBuffer* b = Pool.PoolHead;
  for (int i = 0; i < 10; ++i, b = b->Next) {
    EXPECT_EQ(b->Owner, nullptr);
    EXPECT_EQ(b->PageRef, 0);
    EXPECT_FALSE(b->Dirty);
    EXPECT_EQ(b->KeyNumber, 0);
    ASSERT_EQ(b->Room, kestro::internal::kPageBytes);
    for (int at = 0; at < b->Room; ++at) ASSERT_EQ(b->Bytes[at], 0);
  }
}

// A failed build leaves the pool globals as they were, here an existing ring or none; the
// buffers it obtained are released (the leak checker sees the rest).
TEST_F(PagePoolTest, FailedBuildChangesNothing) {
  struct Case {
    const char* what;
    int16_t count;
    int allocationsBeforeFault;  // -1: memory suffices
    bool existingRing;
  };
  const Case cases[] = {
      {"memory for 9 of 10", 10, 9, false},           {"first allocation fails", 10, 0, false},
      {"count 4 with memory enough", 4, -1, false},   {"count 0", 0, -1, false},
      {"memory for 9 of 10, ring kept", 10, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageBuffer* headBefore = nullptr;
    int16_t sizeBefore = 0;
    if (c.existingRing) {
      ASSERT_TRUE(kestro::internal::CreatePagePool(5));
      headBefore = Pool.PoolHead;
      sizeBefore = Pool.PoolSize;
    }
    KestroFailAllocation(c.allocationsBeforeFault);
    EXPECT_FALSE(kestro::internal::CreatePagePool(c.count));
    EXPECT_FALSE(kestro::internal::LastOk());
    EXPECT_EQ(kestro::internal::LastError(), ErrNoPageMemory);
    EXPECT_EQ(Pool.PoolHead, headBefore);
    EXPECT_EQ(Pool.PoolSize, sizeBefore);
    KestroFailAllocation(-1);
    kestro::internal::DestroyPagePool();
  }
}

TEST_F(PagePoolTest, FiveBuffersAreEnough) {
  EXPECT_TRUE(kestro::internal::CreatePagePool(5));
  EXPECT_EQ(Pool.PoolSize, 5);
  ExpectWellLinked();
}

TEST_F(PagePoolTest, DestroyReleasesTheRingAndToleratesNone) {
  kestro::internal::DestroyPagePool();  // no ring: nothing happens
  EXPECT_EQ(Pool.PoolHead, nullptr);
  ASSERT_TRUE(kestro::internal::CreatePagePool(10));
  Pool.PoolHead->Next->Dirty = true;  // dirty pages are discarded, not written
  kestro::internal::DestroyPagePool();
  EXPECT_EQ(Pool.PoolHead, nullptr);
  EXPECT_EQ(Pool.PoolSize, 0);
  ASSERT_TRUE(kestro::internal::CreatePagePool(10))
      << "a ring can be built again after destruction";
}

// A ring of stack buffers named A, B, C, ... with A at PoolHead, installed as the pool.
class RingOrderTest : public ::testing::Test {
 protected:
  void Build(int count) {
    buffers_.clear();
    for (int i = 0; i < count; ++i) buffers_.push_back(std::make_unique<PageBuffer>());
    for (int i = 0; i < count; ++i) {
      buffers_[i]->Next = buffers_[(i + 1) % count].get();
      buffers_[i]->Prev = buffers_[(i + count - 1) % count].get();
    }
    Pool.PoolHead = buffers_[0].get();
    Pool.PoolSize = static_cast<int16_t>(count);
    Pool.Built = count;
  }
  void TearDown() override { Pool = {}; }

  PageBuffer* At(char name) { return buffers_[name - 'A'].get(); }
  void Hold(const std::string& names) {
    for (char name : names) At(name)->Owner = &owner_;
  }
  // The ring from PoolHead along Next, least recently used first.
  std::string Order() {
    std::string order;
    PageBuffer* b = Pool.PoolHead;
    for (int i = 0; i < Pool.PoolSize; ++i, b = b->Next)
      for (size_t j = 0; j < buffers_.size(); ++j)
        if (buffers_[j].get() == b) order += char('A' + j);
    return order;
  }

  std::vector<std::unique_ptr<PageBuffer>> buffers_;
  FileBlock owner_{};
};

TEST_F(RingOrderTest, TouchMovesABufferToTheMostRecentlyUsedEnd) {
  struct Case {
    char touched;
    const char* expected;
  };
  const Case cases[] = {
      {'E', "ABCDE"},  // already most recently used: nothing changes
      {'A', "BCDEA"},  // PoolHead: only the head advances
      {'C', "ABDEC"}, {'B', "ACDEB"}, {'D', "ABCED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("touch ") + c.touched);
    Build(5);
    kestro::internal::TouchBuffer(At(c.touched));
    EXPECT_EQ(Order(), c.expected);
    ExpectWellLinked();
  }
}

TEST_F(RingOrderTest, TouchOfPoolHeadRelinksNothing) {
  Build(5);
  kestro::internal::TouchBuffer(At('A'));
  EXPECT_EQ(Pool.PoolHead, At('B'));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(buffers_[i]->Next, buffers_[(i + 1) % 5].get());
    EXPECT_EQ(buffers_[i]->Prev, buffers_[(i + 4) % 5].get());
  }
}

TEST_F(RingOrderTest, GatherPutsFreeBuffersFirstKeepingBothOrders) {
  struct Case {
    int size;
    const char* held;
    const char* expected;
  };
  const Case cases[] = {
      {4, "AC", "BDAC"},           {5, "", "ABCDE"},  // only free buffers
      {5, "ABCDE", "ABCDE"},                          // no free buffer
      {5, "A", "BCDEA"},           {5, "E", "ABCDE"}, {5, "BD", "ACEBD"}, {5, "ADE", "BCADE"},
      {10, "ACEGI", "BDFHJACEGI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("held ") + c.held);
    Build(c.size);
    Hold(c.held);
    kestro::internal::GatherFreeBuffers();
    EXPECT_EQ(Order(), c.expected);
    ExpectWellLinked();
  }
}

TEST_F(RingOrderTest, GatherKeepsTheRecencyOfHeldBuffersAfterTouches) {
  Build(5);
  Hold("BCE");
  kestro::internal::TouchBuffer(At('B'));  // A C D E B
  kestro::internal::TouchBuffer(At('A'));  // C D E B A
  ASSERT_EQ(Order(), "CDEBA");
  At('A')->Owner = nullptr;
  kestro::internal::GatherFreeBuffers();
  EXPECT_EQ(Order(), "DACEB");
}

}  // namespace
