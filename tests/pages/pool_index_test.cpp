// The pool's indexes against a literal model of the ring: for pools of several sizes, a seeded
// sequence of the moves page I/O makes (find or take a buffer, free one in place, gather, flush a
// block, drop a key, forget a block) leaves the ring in exactly the model's order, and the hash,
// the owners' lists and the free run agree with the ring after every move.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "fileblock/file_block.h"
#include "frame/status.h"
#include "kestro.h"
#include "kestro_testing.h"
#include "pages/page_pool.h"

namespace {

using kestro::internal::PageBuffer;
using kestro::internal::Pool;

struct Held {
  FileBlock* owner;
  int32_t page;
  int16_t key;
  bool operator==(const Held&) const = default;
};

// The ring as the buffer pool's rules state it, on buffer identities: the front is PoolHead.
class RingModel {
 public:
  explicit RingModel(const std::vector<PageBuffer*>& ring) : order_(ring.begin(), ring.end()) {
    for (PageBuffer* b : ring) held_[b] = std::nullopt;
  }
  std::optional<Held>& State(PageBuffer* b) { return held_[b]; }
  PageBuffer* Find(const Held& h) {
    for (PageBuffer* b : order_)
      if (held_[b] == h) return b;
    return nullptr;
  }
  void Touch(PageBuffer* b) {
    order_.remove(b);
    order_.push_back(b);
    stamp_[b] = ++clock_;
  }
  // A hit: from 64 buffers on, one stays where it is while the pool can still build buffers (of
  // poolSize), or when it was moved to the end by fewer than a quarter of the pool's moves since.
  void TouchFound(PageBuffer* b, size_t poolSize) {
    const uint64_t age = clock_ - stamp_[b];
    if (order_.size() >= 64 && (order_.size() < poolSize || age < order_.size() / 4)) return;
    Touch(b);
  }
  PageBuffer* Head() const { return order_.front(); }
  // A buffer allocated on first use joins at the front, free: where the ring had it.
  void Built(PageBuffer* b) {
    order_.push_front(b);
    held_[b] = std::nullopt;
  }
  bool Knows(PageBuffer* b) const { return held_.count(b) != 0; }
  void Gather() {
    std::stable_partition(order_.begin(), order_.end(),
                          [&](PageBuffer* b) { return !held_[b].has_value(); });
  }
  std::vector<PageBuffer*> Order() const { return {order_.begin(), order_.end()}; }
  std::vector<PageBuffer*> HeldBy(const FileBlock* fb) const {
    std::vector<PageBuffer*> out;
    for (PageBuffer* b : order_)
      if (held_.at(b) && held_.at(b)->owner == fb) out.push_back(b);
    return out;
  }

 private:
  std::list<PageBuffer*> order_;
  std::map<PageBuffer*, std::optional<Held>> held_;
  std::map<PageBuffer*, uint64_t> stamp_;
  uint64_t clock_ = 0;
};

// The buffers allocated so far, from PoolHead on; the ones never used stand before them.
std::vector<PageBuffer*> RingOrder() {
  std::vector<PageBuffer*> order;
  PageBuffer* b = Pool.PoolHead;
  for (int i = 0; i < Pool.Built; ++i, b = b->Next) order.push_back(b);
  return order;
}

// The indexes agree with the ring: every held buffer is found under its page and listed by its
// owner, free buffers from PoolHead to FreeRunEnd are the run and all others are loose, and past
// the run LastUse rises along the ring.
void ExpectIndexesAgree(const std::vector<FileBlock*>& blocks) {
  const std::vector<PageBuffer*> ring = RingOrder();
  size_t held = 0;
  bool inRun = Pool.FreeRunEnd != nullptr;
  uint64_t lastUse = 0;
  for (PageBuffer* b : ring) {
    ASSERT_EQ(b->Next->Prev, b);
    if (b->Owner != nullptr) {
      ++held;
      ASSERT_EQ(kestro::internal::FindBuffer(b->Owner, b->PageRef, b->KeyNumber), b);
      ASSERT_FALSE(b->Loose);
      ASSERT_FALSE(inRun) << "a held buffer inside the free run";
    } else {
      ASSERT_EQ(b->Loose, !inRun) << "a free buffer outside the run must be loose";
    }
    if (!inRun) {
      ASSERT_GT(b->LastUse, lastUse) << "past the run the ring is in order of last use";
      lastUse = b->LastUse;
    }
    if (b == Pool.FreeRunEnd) inRun = false;
  }
  size_t listed = 0;
  for (FileBlock* fb : blocks)
    for (PageBuffer* b = fb->PoolBuffers; b != nullptr; b = b->OwnerNext, ++listed)
      ASSERT_EQ(b->Owner, fb);
  EXPECT_EQ(listed, held);
}

class PoolIndexTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(kestro::internal::CreatePagePool(GetParam())); }
  void TearDown() override { kestro::internal::DestroyPagePool(); }
  std::vector<FileBlock> storage_ = std::vector<FileBlock>(3);  // outlives the pool
};

TEST_P(PoolIndexTest, SeededMovesKeepTheRingsOrderExactly) {
  std::vector<FileBlock*> blocks;
  for (FileBlock& fb : storage_) blocks.push_back(&fb);
  RingModel model(RingOrder());
  std::mt19937 random(20260 + GetParam());
  const int pages = GetParam() * 2;  // twice the pool: hits and misses both
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    FileBlock* fb = blocks[random() % blocks.size()];
    const int16_t key = static_cast<int16_t>(1 + random() % 2);
    const int32_t page = static_cast<int32_t>(1 + random() % pages);
    const int move = static_cast<int>(random() % 100);
    if (move < 70) {  // GetPage: a hit goes to the end; a miss takes PoolHead
      PageBuffer* b = kestro::internal::FindBuffer(fb, page, key);
      ASSERT_EQ(b, model.Find({fb, page, key}));
      if (b == nullptr) {
        // A free PoolHead is taken; when it holds a page, a buffer never used is built.
        const bool mayBuild = model.Head()->Owner != nullptr && Pool.Built < Pool.PoolSize;
        b = kestro::internal::LeastRecentBuffer();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(!model.Knows(b), mayBuild) << "built only when PoolHead holds a page";
        if (mayBuild) model.Built(b);
        ASSERT_EQ(b, model.Head());
        kestro::internal::ReleaseBuffer(b);
        kestro::internal::BindBuffer(b, fb, page, key);
        model.State(b) = Held{fb, page, key};
        kestro::internal::UseBuffer(b);
        model.Touch(b);
      } else {
        kestro::internal::UseFoundBuffer(b);
        model.TouchFound(b, size_t(GetParam()));
      }
    } else if (move < 80) {  // FreePage of a held buffer
      std::vector<PageBuffer*> mine = model.HeldBy(fb);
      if (mine.empty()) continue;
      PageBuffer* b = mine[random() % mine.size()];
      kestro::internal::ReleaseBuffer(b);
      model.State(b).reset();
      kestro::internal::GatherReleasedBuffers();
      model.Gather();
    } else if (move < 85) {  // FlushPages: in ring order, then a gather
      const int32_t count = kestro::internal::BuffersOf(fb);
      const std::vector<PageBuffer*> expected = model.HeldBy(fb);
      ASSERT_EQ(std::vector<PageBuffer*>(Pool.Scratch, Pool.Scratch + count), expected);
      const bool stopsEarly = random() % 4 == 0;  // a failed write-back: no gather
      for (int32_t i = 0; i < (stopsEarly ? count / 2 : count); ++i) {
        kestro::internal::ReleaseBuffer(expected[i]);
        model.State(expected[i]).reset();
      }
      if (!stopsEarly) {
        kestro::internal::GatherReleasedBuffers();
        model.Gather();
      }
    } else if (move < 95) {  // DropPages: freed in place
      for (PageBuffer* b : model.HeldBy(fb)) {
        if (model.State(b)->key != key) continue;
        kestro::internal::ReleaseBuffer(b);
        model.State(b).reset();
      }
    } else {  // ForgetFileBlock
      for (PageBuffer* b : model.HeldBy(fb)) {
        kestro::internal::ReleaseBuffer(b);
        model.State(b).reset();
      }
    }
    ASSERT_EQ(RingOrder(), model.Order());
    ExpectIndexesAgree(blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolIndexTest, ::testing::Values(5, 10, 64, 300));

// Flushing or forgetting a block that holds few buffers of a large pool looks at those only.
TEST(PoolIndex, AnOwnersBuffersAreFoundWithoutWalkingThePool) {
  ASSERT_TRUE(kestro::internal::CreatePagePool(50000));
  FileBlock big{}, small{};
  for (int32_t n = 1; n <= 40000; ++n) {
    PageBuffer* b = kestro::internal::LeastRecentBuffer();
    kestro::internal::ReleaseBuffer(b);
    kestro::internal::BindBuffer(b, &big, n, 1);
    kestro::internal::UseBuffer(b);
  }
  std::vector<PageBuffer*> mine;
  for (int32_t n = 1; n <= 3; ++n) {
    PageBuffer* b = kestro::internal::LeastRecentBuffer();
    kestro::internal::BindBuffer(b, &small, n, 2);
    kestro::internal::UseBuffer(b);
    mine.push_back(b);
  }
  const uint64_t visitedBefore = Pool.BuffersVisited;
  ASSERT_EQ(kestro::internal::BuffersOf(&small), 3);
  EXPECT_EQ(std::vector<PageBuffer*>(Pool.Scratch, Pool.Scratch + 3), mine);
  EXPECT_EQ(kestro::internal::FindBuffer(&big, 12345, 1)->PageRef, 12345);
  EXPECT_EQ(kestro::internal::FindBuffer(&big, 12345, 2), nullptr);
  for (PageBuffer* b : mine) kestro::internal::ReleaseBuffer(b);
  kestro::internal::GatherReleasedBuffers();
  EXPECT_LE(Pool.BuffersVisited - visitedBefore, 9u) << "each of the three listed, then gathered";
  EXPECT_EQ(small.PoolBuffers, nullptr);
  // Gathered behind the 9997 buffers never used (not allocated: they stand before PoolHead),
  // in their order.
  EXPECT_EQ(Pool.Built, 40003);
  EXPECT_EQ(Pool.PoolHead, mine[0]);
  EXPECT_EQ(Pool.FreeRunEnd, mine[2]);
  EXPECT_EQ(mine[2]->Prev, mine[1]);
  EXPECT_EQ(mine[1]->Prev, mine[0]);
  EXPECT_EQ(mine[2]->Next->Owner, &big);
  ExpectIndexesAgree({&big, &small});
  kestro::internal::DestroyPagePool();
  EXPECT_EQ(big.PoolBuffers, nullptr);
}

// While a large pool can still build buffers no page takes another's buffer, so a hit keeps its
// place; once it is full, a page found again after a quarter of the pool went past moves to the
// most recently used end.
TEST(PoolIndex, AHitMovesOnlyOnceThePoolIsFull) {
  ASSERT_TRUE(kestro::internal::CreatePagePool(200));
  FileBlock fb{};
  auto take = [&](int32_t n) {
    PageBuffer* b = kestro::internal::LeastRecentBuffer();
    kestro::internal::ReleaseBuffer(b);
    kestro::internal::BindBuffer(b, &fb, n, 1);
    kestro::internal::UseBuffer(b);
    return b;
  };
  PageBuffer* first = take(1);
  for (int32_t n = 2; n <= 150; ++n) take(n);
  ASSERT_EQ(Pool.Built, 150);
  const std::vector<PageBuffer*> before = RingOrder();
  kestro::internal::UseFoundBuffer(first);
  EXPECT_EQ(RingOrder(), before) << "the pool can grow: the order decides nothing";
  for (int32_t n = 151; n <= 200; ++n) take(n);
  ASSERT_EQ(Pool.Built, 200);
  ASSERT_EQ(Pool.PoolHead, first);
  kestro::internal::UseFoundBuffer(first);
  EXPECT_EQ(Pool.PoolHead->Prev, first) << "full: the aged page goes to the most recent end";
  kestro::internal::DestroyPagePool();
}

// Buffers built ahead are the ones the next pages take, so an operation that built them before
// its first change needs no memory afterwards; a failed allocation changes nothing.
TEST(PoolIndex, BuffersBuiltAheadAreTakenWithoutAllocating) {
  ASSERT_TRUE(kestro::internal::CreatePagePool(100));
  FileBlock fb{};
  auto take = [&](int32_t n) {
    PageBuffer* b = kestro::internal::LeastRecentBuffer();
    if (b == nullptr) return b;
    kestro::internal::ReleaseBuffer(b);
    kestro::internal::BindBuffer(b, &fb, n, 1);
    kestro::internal::UseBuffer(b);
    return b;
  };
  for (int32_t n = 1; n <= 10; ++n) ASSERT_NE(take(n), nullptr);
  EXPECT_EQ(Pool.Built, 10) << "the first ten were allocated with the pool";
  ASSERT_TRUE(kestro::internal::BuildLeastRecent(3));
  EXPECT_EQ(Pool.Built, 13);
  KestroFailAllocation(0);
  std::vector<PageBuffer*> taken;
  for (int32_t n = 11; n <= 13; ++n) taken.push_back(take(n));
  for (PageBuffer* b : taken) EXPECT_NE(b, nullptr);
  EXPECT_EQ(kestro::internal::FindBuffer(&fb, 1, 1)->PageRef, 1) << "no page was taken over";
  const std::vector<PageBuffer*> before = RingOrder();
  EXPECT_EQ(take(14), nullptr) << "the next one needs memory";
  EXPECT_EQ(kestro::internal::LastError(), ErrNoPageMemory);
  EXPECT_EQ(Pool.Built, 13);
  EXPECT_EQ(RingOrder(), before);
  KestroFailAllocation(-1);
  ExpectIndexesAgree({&fb});
  kestro::internal::DestroyPagePool();
}

}  // namespace
