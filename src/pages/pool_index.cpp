// The pool's indexes over the ring: the hash from (file block, key, page) to buffer, each owner's
// list of buffers, and the free buffers a gather must move. Finding, binding, using and freeing
// a buffer and gathering the free ones cost no walk over the ring.
//
// Why ring order can be recovered from LastUse: outside the run of free buffers at PoolHead,
// buffers only ever reach their place by going to the most recently used end (which stamps
// them), and a gather keeps the relative order of those it does not move. So past the free run
// the ring lists buffers by rising LastUse, and a few of them can be put in ring order by sorting.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fileblock/file_block.h"
#include "frame/allocator.h"
#include "pages/page_pool.h"

namespace kestro::internal {
namespace {

uint32_t BucketOf(const FileBlock* fb, int32_t n, int16_t key) {
  const uint64_t page = (uint64_t(uint32_t(n)) << 4) | uint64_t(uint16_t(key) & 15u);
  const uint64_t owner = uint64_t(reinterpret_cast<uintptr_t>(fb)) >> 4;
  const uint64_t h = (page ^ (owner * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 32) & Pool.BucketMask;
}

// Intrusive singly linked lists with a back link, so that unlinking costs no walk.
void Push(PageBuffer** head, PageBuffer* buffer, PageBuffer* PageBuffer::*next,
          PageBuffer** PageBuffer::*link) {
  buffer->*next = *head;
  if (*head != nullptr) (*head)->*link = &(buffer->*next);
  *head = buffer;
  buffer->*link = head;
}

void Unlink(PageBuffer* buffer, PageBuffer* PageBuffer::*next, PageBuffer** PageBuffer::*link) {
  *(buffer->*link) = buffer->*next;
  if (buffer->*next != nullptr) (buffer->*next)->*link = buffer->*link;
  buffer->*next = nullptr;
  buffer->*link = nullptr;
}

void MakeLoose(PageBuffer* buffer) {
  buffer->Loose = true;
  Push(&Pool.Loose, buffer, &PageBuffer::LooseNext, &PageBuffer::LooseLink);
}

void UnmakeLoose(PageBuffer* buffer) {
  buffer->Loose = false;
  Unlink(buffer, &PageBuffer::LooseNext, &PageBuffer::LooseLink);
}

// Takes the free buffers that directly follow the run into it.
void ExtendFreeRun() {
  PageBuffer* end = Pool.FreeRunEnd;
  while (end->Next != Pool.PoolHead && end->Next->Owner == nullptr) {
    ++Pool.BuffersVisited;
    end = end->Next;
    UnmakeLoose(end);
  }
  Pool.FreeRunEnd = end;
}

// After PoolHead moved on: a free buffer at PoolHead starts the run.
void StartFreeRunAtHead() {
  if (Pool.FreeRunEnd != nullptr || Pool.PoolHead->Owner != nullptr) return;
  UnmakeLoose(Pool.PoolHead);
  Pool.FreeRunEnd = Pool.PoolHead;
  ExtendFreeRun();
}

// Moves buffer, out of its place, to just after `after`, or to PoolHead when after is null.
void MoveAfter(PageBuffer* buffer, PageBuffer* after) {
  buffer->Prev->Next = buffer->Next;
  buffer->Next->Prev = buffer->Prev;
  PageBuffer* before = after != nullptr ? after->Next : Pool.PoolHead;
  buffer->Prev = before->Prev;
  buffer->Next = before;
  before->Prev->Next = buffer;
  before->Prev = buffer;
  if (after == nullptr) Pool.PoolHead = buffer;
}

// Copies a list into Pool.Scratch in ring order (rising LastUse); their count.
int32_t InRingOrder(PageBuffer* list, PageBuffer* PageBuffer::*next) {
  int32_t count = 0;
  for (PageBuffer* b = list; b != nullptr; b = b->*next) Pool.Scratch[count++] = b;
  Pool.BuffersVisited += uint64_t(count);
  std::sort(Pool.Scratch, Pool.Scratch + count,
            [](const PageBuffer* a, const PageBuffer* b) { return a->LastUse < b->LastUse; });
  return count;
}

bool Holds(const PageBuffer* b, const FileBlock* fb, int32_t n, int16_t key) {
  return b->PageRef == n && b->Owner == fb && b->KeyNumber == key;
}

// Makes room in fb's table of key for page n; false when memory fails (the table is then
// incomplete and the page is found through the hash alone).
bool TableRoomFor(FileBlock* fb, int32_t n, int16_t key) {
  if (fb->PoolPages == nullptr)
    fb->PoolPages = static_cast<PageTable*>(AllocateSpare(sizeof(PageTable)));
  PageTable* table = fb->PoolPages;
  if (table == nullptr) return false;
  if (n < table->Room[key]) return true;
  int64_t room = table->Room[key] == 0 ? 64 : table->Room[key];
  while (room <= n) room *= 2;
  room = std::min<int64_t>(room, INT32_MAX);
  auto* grown = static_cast<PageBuffer**>(AllocateSpare(std::size_t(room) * sizeof(PageBuffer*)));
  if (grown == nullptr || n >= room) {
    Release(grown);
    table->Incomplete = true;
    return false;
  }
  if (table->Buffers[key] != nullptr)
    std::memcpy(grown, table->Buffers[key], std::size_t(table->Room[key]) * sizeof(PageBuffer*));
  Release(table->Buffers[key]);
  table->Buffers[key] = grown;
  table->Room[key] = static_cast<int32_t>(room);
  return true;
}

}  // namespace

void ReleasePageTable(FileBlock* fb) {
  if (fb->PoolPages == nullptr) return;
  for (PageBuffer** buffers : fb->PoolPages->Buffers) Release(buffers);
  Release(fb->PoolPages);
  fb->PoolPages = nullptr;
}

PageBuffer* FindBuffer(const FileBlock* fb, int32_t n, int16_t key) {
  if (Pool.Buckets == nullptr) return nullptr;
  if (const PageTable* table = fb->PoolPages;
      table != nullptr && n >= 0 && key >= 0 && key <= kMaxKeys && n < table->Room[key]) {
    PageBuffer* b = table->Buffers[key][n];
    if (b != nullptr || !table->Incomplete) return b;
  }
  // The most recently used buffer first: a cursor step or a second look at the same page finds
  // it without hashing.
  PageBuffer* last = Pool.PoolHead->Prev;
  if (Holds(last, fb, n, key)) return last;
  for (PageBuffer* b = Pool.Buckets[BucketOf(fb, n, key)]; b != nullptr; b = b->HashNext)
    if (Holds(b, fb, n, key)) return b;
  return nullptr;
}

void BindBuffer(PageBuffer* buffer, FileBlock* fb, int32_t n, int16_t key) {
  buffer->Owner = fb;
  buffer->PageRef = n;
  buffer->Dirty = false;
  buffer->KeyNumber = static_cast<uint8_t>(key);
  Push(&Pool.Buckets[BucketOf(fb, n, key)], buffer, &PageBuffer::HashNext, &PageBuffer::HashLink);
  Push(&fb->PoolBuffers, buffer, &PageBuffer::OwnerNext, &PageBuffer::OwnerLink);
  if (n >= 0 && key >= 0 && key <= kMaxKeys && TableRoomFor(fb, n, key))
    fb->PoolPages->Buffers[key][n] = buffer;
}

void UseBuffer(PageBuffer* buffer) {
  if (buffer != Pool.PoolHead) {
    TouchBuffer(buffer);
    return;
  }
  // PoolHead moves on; when it was the run's last free buffer (now bound), the run is over.
  const bool endedRun = buffer == Pool.FreeRunEnd;
  TouchBuffer(buffer);
  if (endedRun) Pool.FreeRunEnd = nullptr;
  StartFreeRunAtHead();
}

void UseFoundBuffer(PageBuffer* buffer) {
  if (Pool.Built >= kApproximateRecencyBuffers) {
    // While the pool can still build a buffer for any page, no page takes another's buffer, so
    // the order decides nothing yet.
    if (PoolCanGrow()) return;
    const uint64_t age = Pool.Clock - buffer->LastUse;
    if (age < uint64_t(Pool.Built) / 4) return;
  }
  UseBuffer(buffer);
}

void ReleaseBuffer(PageBuffer* buffer) {
  if (buffer->Owner == nullptr) return;
  Unlink(buffer, &PageBuffer::HashNext, &PageBuffer::HashLink);
  Unlink(buffer, &PageBuffer::OwnerNext, &PageBuffer::OwnerLink);
  FileBlock* fb = buffer->Owner;
  if (PageTable* table = fb->PoolPages; table != nullptr) {
    const int key = buffer->KeyNumber;
    if (key <= kMaxKeys && buffer->PageRef >= 0 && buffer->PageRef < table->Room[key] &&
        table->Buffers[key][buffer->PageRef] == buffer)
      table->Buffers[key][buffer->PageRef] = nullptr;
    if (fb->PoolBuffers == nullptr) ReleasePageTable(fb);  // its last buffer: the table goes too
  }
  buffer->Owner = nullptr;
  buffer->Dirty = false;
  const bool joinsRun =
      Pool.FreeRunEnd == nullptr ? buffer == Pool.PoolHead : buffer == Pool.FreeRunEnd->Next;
  if (!joinsRun) return MakeLoose(buffer);
  Pool.FreeRunEnd = buffer;
  ExtendFreeRun();
}

void GatherReleasedBuffers() {
  if (Pool.Loose == nullptr) return;
  const int32_t count = InRingOrder(Pool.Loose, &PageBuffer::LooseNext);
  for (int32_t i = 0; i < count; ++i) {
    PageBuffer* buffer = Pool.Scratch[i];
    UnmakeLoose(buffer);
    MoveAfter(buffer, Pool.FreeRunEnd);
    Pool.FreeRunEnd = buffer;
  }
}

int32_t BuffersOf(const FileBlock* fb) {
  return InRingOrder(fb->PoolBuffers, &PageBuffer::OwnerNext);
}

}  // namespace kestro::internal
