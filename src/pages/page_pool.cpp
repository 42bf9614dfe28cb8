// The ring of page buffers: building, resizing and releasing it, and the two moves that keep it in
// order of recent use. Pure pointer work; nothing here reads or writes a file.
#include "pages/page_pool.h"

#include "fileblock/file_block.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int32_t kMinPoolBuffers = 5;

void ReleaseChain(PageBuffer* last) {
  while (last != nullptr) {
    PageBuffer* previous = last->Prev;
    Delete(last);
    last = previous;
  }
}

// Twice the buffers, rounded up to a power of two, so that chains stay short.
uint32_t BucketCountFor(int32_t count) {
  uint32_t buckets = 16;
  while (buckets < 2u * static_cast<uint32_t>(count)) buckets *= 2;
  return buckets;
}

struct PoolIndexes {
  PageBuffer** Buckets;
  PageBuffer** Scratch;
  uint32_t BucketCount;
};

// The buffers beyond the first ten lie side by side in one reservation: the system commits its
// memory as buffers are built, and a lookup over many of them needs few address translations.
bool ReserveArena(int32_t count, PageBuffer*& arena, std::size_t& bytes) {
  arena = nullptr;
  bytes = 0;
  if (count <= kPoolBuffers) return true;
  bytes = static_cast<std::size_t>(count - kPoolBuffers) * sizeof(PageBuffer);
  arena = static_cast<PageBuffer*>(ReserveMemory(bytes));
  return arena != nullptr;
}

bool InArena(const PageBuffer* buffer) {
  return Pool.Arena != nullptr && buffer >= Pool.Arena &&
         buffer < Pool.Arena + (Pool.PoolSize - kPoolBuffers);
}

void FreeBufferMemory(PageBuffer* buffer) {
  if (InArena(buffer))
    buffer->~PageBuffer();
  else
    Delete(buffer);
}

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

}  // namespace

std::size_t BytesPerBuffer() {
  // The buffer, its share of the buckets (up to four links) and its scratch link.
  return sizeof(PageBuffer) + 5 * sizeof(PageBuffer*);
}

bool PoolSizeFits(int32_t count) {
  if (count > 0 && FitsInMemory(static_cast<std::size_t>(count) * BytesPerBuffer())) return true;
  SetError(ErrNoPageMemory);
  return false;
}

bool CreatePagePool(int32_t count) {
  ResetStatus();
  PageBuffer* first = nullptr;
  PageBuffer* previous = nullptr;
  int32_t obtained = 0;
  // A size the machine's memory cannot hold is refused before anything is allocated.
  PoolIndexes indexes{};
  PageBuffer* arena = nullptr;
  std::size_t arenaBytes = 0;
  const bool fits = count >= kMinPoolBuffers && PoolSizeFits(count) &&
                    AllocateIndexes(count, indexes) && ReserveArena(count, arena, arenaBytes);
  // The ring of ten is allocated whole; the buffers beyond it as they are first used.
  const int32_t built = count < kPoolBuffers ? count : kPoolBuffers;
  while (fits && obtained < built) {
    PageBuffer* buffer = New<PageBuffer>();  // zero-filled: free, clean, page 0, key 0
    if (buffer == nullptr) break;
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
    ReturnMemory(arena, arenaBytes);
    SetError(ErrNoPageMemory);
    return false;
  }
  first->Prev = previous;
  previous->Next = first;
  Pool = {};
  Pool.PoolHead = first;
  Pool.PoolSize = count;
  Pool.Built = obtained;
  Pool.Buckets = indexes.Buckets;
  Pool.BucketMask = indexes.BucketCount - 1;
  Pool.Scratch = indexes.Scratch;
  Pool.FreeRunEnd = previous;  // every buffer is free
  Pool.Arena = arena;
  Pool.ArenaBytes = arenaBytes;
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

bool ResizePagePool(int32_t count) {
  const PagePool old = Pool;
  if (!CreatePagePool(count)) {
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

// Allocates one never-used buffer in front of PoolHead and makes it PoolHead: the place it had
// in the ring, the last of the never-used ones being the one next to the allocated buffers.
PageBuffer* BuildUnusedBuffer() {
  // The arena's memory is zero until touched: the buffer is free, clean, page 0, key 0.
  if (!AllocationPermitted()) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  PageBuffer* buffer = new (Pool.Arena + (Pool.Built - kPoolBuffers)) PageBuffer;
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

PageBuffer* LeastRecentBuffer() {
  if (Pool.PoolHead == nullptr) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  // A free buffer at PoolHead serves as well as one never used: both are free and clean.
  PageBuffer* head = Pool.PoolHead;
  return head->Owner == nullptr || Pool.Built == Pool.PoolSize ? head : BuildUnusedBuffer();
}

bool BuildLeastRecent(int32_t count) {
  if (Pool.PoolHead == nullptr) return true;
  for (int32_t i = 0; i < count && Pool.Built < Pool.PoolSize; ++i)
    if (BuildUnusedBuffer() == nullptr) return false;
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
