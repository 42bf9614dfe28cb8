// The ring of page buffers: building and releasing it, and the two moves that keep it in order of
// recent use. Pure pointer work; nothing here reads or writes a file.
#include "pages/page_pool.h"

#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro {
namespace {

constexpr int16_t kMinPoolBuffers = 5;

void ReleaseChain(PageBuffer* last) {
  while (last != nullptr) {
    PageBuffer* previous = last->Prev;
    Delete(last);
    last = previous;
  }
}

}  // namespace

bool CreatePagePool(int32_t count) {
  ResetStatus();
  PageBuffer* first = nullptr;
  PageBuffer* previous = nullptr;
  int32_t obtained = 0;
  // A size the machine's memory cannot hold is refused before anything is allocated.
  const bool fits = count >= kMinPoolBuffers && PoolSizeFits(count);
  while (fits && obtained < count) {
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
  if (obtained < count || count < kMinPoolBuffers) {
    ReleaseChain(previous);
    SetError(ErrNoPageMemory);
    return false;
  }
  first->Prev = previous;
  previous->Next = first;
  Pool.PoolHead = first;
  Pool.PoolSize = obtained;
  return true;
}

void DestroyPagePool() {
  PageBuffer* head = Pool.PoolHead;
  if (head == nullptr) return;
  for (PageBuffer* buffer = head->Next; buffer != head;) {
    PageBuffer* next = buffer->Next;
    Delete(buffer);
    buffer = next;
  }
  Delete(head);
  Pool.PoolSize = 0;
  Pool.PoolHead = nullptr;
}

std::size_t BytesPerBuffer() { return sizeof(PageBuffer); }

bool PoolSizeFits(int32_t count) {
  if (count > 0 && FitsInMemory(static_cast<std::size_t>(count) * BytesPerBuffer())) return true;
  SetError(ErrNoPageMemory);
  return false;
}

bool ResizePagePool(int32_t count) {
  const PagePool old = Pool;
  Pool = {};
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

void TouchBuffer(PageBuffer* buffer) {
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
  PageBuffer* buffer = Pool.PoolHead;
  for (int32_t i = 0; i < Pool.PoolSize; ++i) {
    PageBuffer* next = buffer->Next;  // noted before the buffer may move
    if (buffer->Owner != nullptr) TouchBuffer(buffer);
    buffer = next;
  }
}

}  // namespace kestro
