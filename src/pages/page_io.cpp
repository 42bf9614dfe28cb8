// Page I/O over the ring: finding a page or reading its slot whole, binding new slots, freeing,
// and the lazy write-back of changed pages (only the used part of a slot is written). A buffer
// holds its page as the slot does, so it is read into and written from in place: one whose
// write-back fails stays in the ring, dirty, and is written again later.
#include "pages/page_io.h"

#include <cstring>

#include "dosfile/journal.h"
#include "fileblock/file_block.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

// Writes a dirty buffer back; false (status set) when the write failed, the buffer then still
// holding its page, dirty.
bool WriteBackIfDirty(PageBuffer* buffer) {
  if (!buffer->Dirty) return true;
  WritePage(buffer);
  return LastOk();
}

// Reads the whole slot of page n of key into bytes, which have the room of a page of the key.
// A slot whose ItemCount lies outside 0..62 is damaged and fails with ErrDosIo.
bool ReadPageImage(FileBlock* fb, int32_t n, int16_t key, uint8_t* bytes) {
  const SectionInfo& section = SectionOf(fb, key);
  if (section.KeyLength < 0 || section.KeyLength > kMaxKeyLength ||
      section.SlotSize != SlotSizeFor(section.KeyLength)) {
    SetError(ErrDosIo);  // a geometry no open file block has; never read past the page
    return false;
  }
  DosReadAt(fb->IndexFile, SlotPosition(fb, key, n), static_cast<uint16_t>(section.SlotSize),
            bytes);
  if (!LastOk()) return false;
  const int count = Page(bytes, ItemSize(section.KeyLength)).ItemCount();
  if (count < 0 || count > kMaxItems) {
    SetError(ErrDosIo);
    return false;
  }
  return true;
}

int ItemSizeOf(const FileBlock* fb, int16_t key) { return ItemSize(SectionOf(fb, key).KeyLength); }

// The memory a page of key takes in a buffer.
int32_t RoomOf(const FileBlock* fb, int16_t key) {
  const int keyLength = SectionOf(fb, key).KeyLength;
  return keyLength >= 0 && keyLength <= kMaxKeyLength ? PageRoomFor(keyLength) : kPageBytes;
}

}  // namespace

void WritePage(PageBuffer* buffer) {
  FileBlock* fb = buffer->Owner;
  const Page page = buffer->Page();
  DosWriteAt(fb->IndexFile, SlotPosition(fb, buffer->KeyNumber, buffer->PageRef), page.UsedBytes(),
             page.Bytes());
  if (!LastOk()) return;
  buffer->Dirty = false;
  ++PoolCount.WriteBacks;  // pages that reached the file; a failed attempt is not one
}

namespace {

// The buffer the next page of key will take (the least recently used), written back if dirty and
// with room for the page; null with the status set when there is no pool, the write-back failed
// (the buffer then stays dirty) or memory for the room failed.
PageBuffer* CleanVictim(const FileBlock* fb, int16_t key) {
  const int32_t room = RoomOf(fb, key);
  PageBuffer* buffer = LeastRecentBuffer(room);
  if (buffer == nullptr) return nullptr;
  return WriteBackIfDirty(buffer) && GiveRoom(buffer, room) ? buffer : nullptr;
}

// Binds a clean buffer to page n of key and makes it the most recently used.
PageBuffer* Rebind(PageBuffer* buffer, FileBlock* fb, int32_t n, int16_t key) {
  ReleaseBuffer(buffer);
  BindBuffer(buffer, fb, n, key);
  buffer->ItemSize = ItemSizeOf(fb, key);
  buffer->Digest->State = KeyDigest::kStale;
  UseBuffer(buffer);
  return buffer;
}

}  // namespace

PageBuffer* GetPage(FileBlock* fb, int32_t n, int16_t key) {
  ResetStatus();
  // Page numbers come from the files (Root, Child0, Child): one outside the key's slots is
  // damage, refused before any buffer is written back or read into.
  if (!IsSlotInUse(fb, key, n)) {
    SetError(ErrDosIo);
    return nullptr;
  }
  if (PageBuffer* found = FindBuffer(fb, n, key)) {
    // The buffer's fields and the digest of its keys are asked for at once: a search reads them
    // next, and waits for them then only once.
    const auto* block = reinterpret_cast<const uint8_t*>(found);
    for (std::size_t at = 0; at < sizeof(PageBuffer) + sizeof(KeyDigest); at += 64)
      __builtin_prefetch(block + at);
    ++PoolCount.Hits;
    UseFoundBuffer(found);
    return found;
  }
  ++PoolCount.Misses;
  PageBuffer* buffer = CleanVictim(fb, key);
  if (buffer == nullptr) return nullptr;
  // From here the buffer no longer holds its previous page, whatever the read gives.
  ReleaseBuffer(buffer);
  if (!ReadPageImage(fb, n, key, buffer->Bytes)) return nullptr;
  return Rebind(buffer, fb, n, key);
}

PageBuffer* NewPage(FileBlock* fb, int32_t& n, int16_t key) {
  ResetStatus();
  PageBuffer* buffer = CleanVictim(fb, key);
  if (buffer == nullptr) return nullptr;
  AllocateSlot(fb, n, key);
  if (!LastOk()) return nullptr;  // the buffer keeps the page it held, clean
  return Rebind(buffer, fb, n, key);
}

PageBuffer* BindNewPage(FileBlock* fb, int32_t n, int16_t key) {
  ResetStatus();
  PageBuffer* buffer = CleanVictim(fb, key);
  if (buffer == nullptr) return nullptr;
  return Rebind(buffer, fb, n, key);
}

int32_t PoolCapacity() { return Pool.Capacity; }

void CleanLeastRecent(const FileBlock* fb, int16_t key, int count) {
  ResetStatus();
  // Buffers never used are allocated first, and buffers too small for the key's pages given
  // room, so that no page the operation takes needs memory.
  const int32_t room = RoomOf(fb, key);
  if (!BuildLeastRecent(count, room)) return;
  PageBuffer* buffer = Pool.PoolHead;
  for (int i = 0; i < count && i < Pool.Built; ++i, buffer = buffer->Next) {
    if (!WriteBackIfDirty(buffer)) return;  // it stays dirty; the caller stops
    if (!GiveRoom(buffer, room)) return;
  }
}

void FreePage(PageBuffer* buffer) {
  FreeSlot(buffer->Owner, buffer->PageRef, buffer->KeyNumber);
  // Released whatever FreeSlot reported; never dirty, so the image is never written over the
  // chain link.
  ReleaseBuffer(buffer);
  GatherReleasedBuffers();
}

void ReleaseFreedPage(PageBuffer* buffer) {
  LinkFreedSlot(buffer->Owner, buffer->PageRef, buffer->KeyNumber);
  ReleaseBuffer(buffer);
  GatherReleasedBuffers();
}

void FlushPages(FileBlock* fb) {
  ResetStatus();
  // Least recently used first; writing back does not change the ring order.
  const int32_t count = BuffersOf(fb);
  for (int32_t i = 0; i < count; ++i) {
    PageBuffer* buffer = Pool.Scratch[i];
    if (!WriteBackIfDirty(buffer)) return;  // the rest stay as they are, no gathering
    ReleaseBuffer(buffer);
  }
  GatherReleasedBuffers();
}

void WriteBackPages(FileBlock* fb) {
  ResetStatus();
  // Least recently used first, as FlushPages writes; the buffers keep their pages, now clean, and
  // their places in the order, so work that goes on after a checkpoint finds them.
  const int32_t count = BuffersOf(fb);
  for (int32_t i = 0; i < count; ++i)
    if (!WriteBackIfDirty(Pool.Scratch[i])) return;  // that buffer stays dirty
}

void WantDirtyPageImages(FileBlock* fb) {
  if (fb->IndexFile.Journal == nullptr) return;
  for (PageBuffer* buffer = fb->PoolBuffers; buffer != nullptr; buffer = buffer->OwnerNext) {
    if (!buffer->Dirty) continue;
    WantCommittedImage(fb->IndexFile, SlotPosition(fb, buffer->KeyNumber, buffer->PageRef),
                       buffer->Page().UsedBytes());
  }
}

void DropPages(FileBlock* fb, int16_t key) {
  for (PageBuffer* buffer = fb->PoolBuffers; buffer != nullptr;) {
    PageBuffer* next = buffer->OwnerNext;  // noted before the buffer leaves the list
    ++Pool.BuffersVisited;
    if (buffer->KeyNumber == key) ReleaseBuffer(buffer);
    buffer = next;
  }
}

void ForgetFileBlock(FileBlock* fb) {
  for (; fb->PoolBuffers != nullptr; ++Pool.BuffersVisited) ReleaseBuffer(fb->PoolBuffers);
}

void WriteBuiltPage(FileBlock* fb, int32_t n, int16_t key, Page page) {
  ResetStatus();
  DosWriteAt(fb->IndexFile, SlotPosition(fb, key, n), page.UsedBytes(), page.Bytes());
}

Page ViewOf(const FileBlock* fb, int16_t key, PageImage& image) {
  return {image, ItemSizeOf(fb, key)};
}

bool PeekPage(FileBlock* fb, int32_t n, int16_t key, PageImage& copy) {
  if (const PageBuffer* found = FindBuffer(fb, n, key)) {
    std::memcpy(copy.Bytes, found->Bytes, size_t(RoomOf(fb, key)));
    return true;
  }
  const KeepStatus keep;
  ResetStatus();
  return ReadPageImage(fb, n, key, copy.Bytes);
}

}  // namespace kestro::internal
