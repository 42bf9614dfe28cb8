// The ring of page buffers: building, resizing and releasing it, and the two moves that keep it in
// order of recent use. Pure pointer work; nothing here reads or writes a file.
#include "pages/page_pool.h"

#include <algorithm>

#include "fileblock/file_block.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int32_t kMinPoolBuffers = 5;
constexpr std::size_t kBookkeepingPerBuffer = 5 * sizeof(PageBuffer*);  // buckets and scratch

// A buffer, its digest and its page in one block, rounded so that blocks laid side by side start
// on cache lines.
std::size_t BlockBytes(int32_t room) {
  return (sizeof(PageBuffer) + sizeof(KeyDigest) + std::size_t(room) + 63) / 64 * 64;
}

// Room for the page of a buffer: any page in a pool given in buffers, the page it is built for
// in one given in bytes.
int32_t RoomToBuild(int32_t room) { return Pool.SizedToPages ? room : kPageBytes; }

// Lays a free, clean buffer into a zero-filled block, its digest and page right behind it.
PageBuffer* PlaceBuffer(void* block, int32_t room) {
  auto* buffer = new (block) PageBuffer();
  buffer->Digest = reinterpret_cast<KeyDigest*>(static_cast<uint8_t*>(block) + sizeof(PageBuffer));
  buffer->Bytes = reinterpret_cast<uint8_t*>(buffer->Digest + 1);
  buffer->Room = room;
  return buffer;
}

bool InArena(const PageBuffer* buffer) {
  const auto* at = reinterpret_cast<const uint8_t*>(buffer);
  return Pool.Arena != nullptr && at >= Pool.Arena && at < Pool.Arena + Pool.ArenaBytes;
}

void FreeBufferMemory(PageBuffer* buffer) {
  Release(buffer->OwnBytes);
  const bool inArena = InArena(buffer);
  buffer->~PageBuffer();
  if (!inArena) Release(buffer);
}

void ReleaseChain(PageBuffer* last) {
  while (last != nullptr) {
    PageBuffer* previous = last->Prev;
    FreeBufferMemory(last);
    last = previous;
  }
}

// Twice the buffers, rounded up to a power of two, so that chains stay short.
uint32_t BucketCountFor(int32_t count) {
  uint32_t buckets = 16;
  while (buckets < 2u * static_cast<uint32_t>(count)) buckets *= 2;
  return buckets;
}

// What a shape comes to: the buffers at most, those it is sure to hold, and the arena for the
// buffers beyond the first ten.
struct PoolPlan {
  int32_t Buffers = 0;
  int32_t Capacity = 0;
  std::size_t ArenaBytes = 0;
  bool SizedToPages = false;
};

bool PlanPool(PoolShape shape, PoolPlan& plan) {
  plan = {};
  if (shape.Bytes == 0) {
    if (shape.Buffers < kMinPoolBuffers) return false;
    plan.Buffers = plan.Capacity = shape.Buffers;
    if (shape.Buffers > kPoolBuffers)
      plan.ArenaBytes = std::size_t(shape.Buffers - kPoolBuffers) * BlockBytes(kPageBytes);
    return true;
  }
  if (shape.Bytes < LeastPoolBytes()) return false;
  // Beyond the ring of ten, as many buffers as the bytes hold at the shortest page; the arena is
  // what is left once their bookkeeping is taken.
  const auto rest = static_cast<std::size_t>(shape.Bytes - LeastPoolBytes());
  const std::size_t least = BlockBytes(PageRoomFor(1)) + kBookkeepingPerBuffer;
  const std::size_t more = std::min<std::size_t>(rest / least, INT32_MAX - kPoolBuffers);
  plan.Buffers = kPoolBuffers + static_cast<int32_t>(more);
  plan.ArenaBytes = rest - more * kBookkeepingPerBuffer;
  plan.Capacity = kPoolBuffers + static_cast<int32_t>(plan.ArenaBytes / BlockBytes(kPageBytes));
  plan.SizedToPages = true;
  return true;
}

struct PoolIndexes {
  PageBuffer** Buckets;
  PageBuffer** Scratch;
  uint32_t BucketCount;
};

bool AllocateIndexes(int32_t count, PoolIndexes& out) {
  out.BucketCount = BucketCountFor(count);
  out.Buckets = static_cast<PageBuffer**>(AllocateZeroed(out.BucketCount * sizeof(PageBuffer*)));
  out.Scratch = static_cast<PageBuffer**>(AllocateZeroed(count * sizeof(PageBuffer*)));
  if (out.Buckets != nullptr && out.Scratch != nullptr) return true;
  Release(out.Buckets);
  Release(out.Scratch);
  out = {};
  return false;
}

// The buffers beyond the first ten lie side by side in one reservation: the system commits its
// memory as buffers are built, and a lookup over many of them needs few address translations.
bool ReserveArena(std::size_t bytes, uint8_t*& arena) {
  arena = nullptr;
  if (bytes == 0) return true;
  arena = static_cast<uint8_t*>(ReserveMemory(bytes));
  return arena != nullptr;
}

}  // namespace

std::size_t BytesPerBuffer() { return BlockBytes(kPageBytes) + kBookkeepingPerBuffer; }

int64_t LeastPoolBytes() { return int64_t{kPoolBuffers} * int64_t(BytesPerBuffer()); }

bool PoolSizeFits(PoolShape shape) {
  PoolPlan plan;
  const std::size_t bytes =
      shape.Bytes > 0 ? std::size_t(shape.Bytes) : std::size_t(shape.Buffers) * BytesPerBuffer();
  if (PlanPool(shape, plan) && FitsInMemory(bytes)) return true;
  SetError(ErrNoPageMemory);
  return false;
}

int32_t PoolBuffersFor(PoolShape shape) {
  PoolPlan plan;
  return PlanPool(shape, plan) ? plan.Buffers : 0;
}

bool CreatePagePool(int32_t count) { return CreatePagePool(PoolShape{count, 0}); }

bool CreatePagePool(PoolShape shape) {
  ResetStatus();
  PageBuffer* first = nullptr;
  PageBuffer* previous = nullptr;
  int32_t obtained = 0;
  // A size the machine's memory cannot hold is refused before anything is allocated.
  PoolPlan plan;
  PoolIndexes indexes{};
  uint8_t* arena = nullptr;
  const bool fits = PlanPool(shape, plan) && PoolSizeFits(shape) &&
                    AllocateIndexes(plan.Buffers, indexes) && ReserveArena(plan.ArenaBytes, arena);
  // The ring of ten is allocated whole, with room for any page; the buffers beyond it as they
  // are first used.
  const int32_t built = plan.Buffers < kPoolBuffers ? plan.Buffers : kPoolBuffers;
  while (fits && obtained < built) {
    void* block = AllocateZeroed(BlockBytes(kPageBytes));
    if (block == nullptr) break;
    PageBuffer* buffer = PlaceBuffer(block, kPageBytes);  // free, clean, page 0, key 0
    ++obtained;
    buffer->Prev = previous;
    if (first == nullptr)
      first = buffer;
    else
      previous->Next = buffer;
    previous = buffer;
  }
  // A pool is never kept smaller than asked for, nor below five buffers; the globals stay as they
  // were, so nothing refers to a released buffer.
  if (!fits || obtained < built) {
    ReleaseChain(previous);
    Release(indexes.Buckets);  // null when not allocated
    Release(indexes.Scratch);
    ReturnMemory(arena, plan.ArenaBytes);
    SetError(ErrNoPageMemory);
    return false;
  }
  first->Prev = previous;
  previous->Next = first;
  Pool = {};
  Pool.PoolHead = first;
  Pool.PoolSize = plan.Buffers;
  Pool.Built = obtained;
  Pool.Capacity = plan.Capacity;
  Pool.SizedToPages = plan.SizedToPages;
  Pool.Buckets = indexes.Buckets;
  Pool.BucketMask = indexes.BucketCount - 1;
  Pool.Scratch = indexes.Scratch;
  Pool.FreeRunEnd = previous;  // every buffer is free
  Pool.Arena = arena;
  Pool.ArenaBytes = plan.ArenaBytes;
  return true;
}

void DestroyPagePool() {
  PageBuffer* head = Pool.PoolHead;
  if (head == nullptr) return;
  // Buffers that still hold pages of a closed file block: that block's list goes with them.
  PageBuffer* buffer = head;
  do {
    if (buffer->Owner != nullptr) {
      buffer->Owner->PoolBuffers = nullptr;
      ReleasePageTable(buffer->Owner);
    }
    buffer = buffer->Next;
  } while (buffer != head);
  for (buffer = head->Next; buffer != head;) {
    PageBuffer* next = buffer->Next;
    FreeBufferMemory(buffer);
    buffer = next;
  }
  FreeBufferMemory(head);
  Release(Pool.Buckets);
  Release(Pool.Scratch);
  ReturnMemory(Pool.Arena, Pool.ArenaBytes);
  Pool = {};
}

bool ResizePagePool(PoolShape shape) {
  const PagePool old = Pool;
  if (!CreatePagePool(shape)) {
    Pool = old;
    return false;
  }
  const PagePool built = Pool;
  Pool = old;
  DestroyPagePool();
  Pool = built;
  return true;
}

namespace {

bool CanBuild(int32_t room) {
  return Pool.Built < Pool.PoolSize &&
         Pool.ArenaUsed + BlockBytes(RoomToBuild(room)) <= Pool.ArenaBytes;
}

// Allocates one never-used buffer in front of PoolHead and makes it PoolHead: the place it had
// in the ring, the last of the never-used ones being the one next to the allocated buffers.
PageBuffer* BuildUnusedBuffer(int32_t room) {
  // The arena's memory is zero until touched: the buffer is free, clean, page 0, key 0.
  if (!AllocationPermitted()) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  room = RoomToBuild(room);
  PageBuffer* buffer = PlaceBuffer(Pool.Arena + Pool.ArenaUsed, room);
  Pool.ArenaUsed += BlockBytes(room);
  PageBuffer* head = Pool.PoolHead;
  buffer->Next = head;
  buffer->Prev = head->Prev;
  head->Prev->Next = buffer;
  head->Prev = buffer;
  Pool.PoolHead = buffer;
  ++Pool.Built;
  // A free buffer at PoolHead: the free run starts here (or already ran on from the old head).
  if (Pool.FreeRunEnd == nullptr) Pool.FreeRunEnd = buffer;
  return buffer;
}

}  // namespace

bool PoolCanGrow() { return CanBuild(kPageBytes); }

PageBuffer* LeastRecentBuffer(int32_t room) {
  if (Pool.PoolHead == nullptr) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  // A free buffer at PoolHead serves as well as one never used: both are free and clean.
  PageBuffer* head = Pool.PoolHead;
  return head->Owner == nullptr || !CanBuild(room) ? head : BuildUnusedBuffer(room);
}

bool BuildLeastRecent(int32_t count, int32_t room) {
  if (Pool.PoolHead == nullptr) return true;
  for (int32_t i = 0; i < count && CanBuild(room); ++i)
    if (BuildUnusedBuffer(room) == nullptr) return false;
  return true;
}

bool GiveRoom(PageBuffer* buffer, int32_t room) {
  if (buffer->Room >= room) return true;
  auto* bytes = static_cast<uint8_t*>(AllocateZeroed(std::size_t(room)));
  if (bytes == nullptr) {
    SetError(ErrNoPageMemory);
    return false;
  }
  // The page the buffer held goes: it is clean, and its bytes are given up.
  ReleaseBuffer(buffer);
  Release(buffer->OwnBytes);
  buffer->OwnBytes = bytes;
  buffer->Bytes = bytes;
  buffer->Room = room;
  return true;
}

void TouchBuffer(PageBuffer* buffer) {
  buffer->LastUse = ++Pool.Clock;
  PageBuffer* head = Pool.PoolHead;
  if (buffer == head->Prev) return;
  if (buffer == head) {
    // Advancing the head makes the old head the most recently used buffer.
    Pool.PoolHead = buffer->Next;
    return;
  }
  buffer->Prev->Next = buffer->Next;
  buffer->Next->Prev = buffer->Prev;
  buffer->Next = head;
  buffer->Prev = head->Prev;
  head->Prev->Next = buffer;
  head->Prev = buffer;
}

void GatherFreeBuffers() {
  // The buffers never used are free and stand first already.
  PageBuffer* buffer = Pool.PoolHead;
  for (int32_t i = 0; i < Pool.Built; ++i) {
    PageBuffer* next = buffer->Next;  // noted before the buffer may move
    if (buffer->Owner != nullptr) TouchBuffer(buffer);
    buffer = next;
  }
}

}  // namespace kestro::internal
