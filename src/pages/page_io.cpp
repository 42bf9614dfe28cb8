// Page I/O over the ring: finding a page or reading its slot whole, binding new slots, freeing,
// and the lazy write-back of changed pages (only the used part of a slot is written).
#include "pages/page_io.h"

#include "fileblock/file_block.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro {
namespace {

// Bytes of a page image for its ItemCount: the head and the items in use. A count outside 0..62
// is clamped, as packing clamps it, so nothing beyond the page record is written.
uint16_t UsedBytes(const Page& page, int keyLength) {
  int count = page.ItemCount();
  if (count < 0) count = 0;
  if (count > kMaxItems) count = kMaxItems;
  return static_cast<uint16_t>(kPageHeadSize + count * ItemSize(keyLength));
}

bool HoldsPage(const PageBuffer* buffer, const FileBlock* fb, int32_t n, int16_t key) {
  return buffer->Owner == fb && buffer->PageRef == n && buffer->KeyNumber == key;
}

// Most recently used first, without touching the order.
PageBuffer* FindInRing(const FileBlock* fb, int32_t n, int16_t key) {
  PageBuffer* head = Pool.PoolHead;
  if (head == nullptr) return nullptr;
  PageBuffer* buffer = head->Prev;
  for (int32_t i = 0; i < Pool.PoolSize; ++i, buffer = buffer->Prev)
    if (HoldsPage(buffer, fb, n, key)) return buffer;
  return nullptr;
}

void ReleaseBuffer(PageBuffer* buffer) {
  buffer->Owner = nullptr;
  buffer->Dirty = false;
}

// Writes a dirty buffer back before it is reused. A buffer whose write failed is released: its
// area is packed, so it must never be found again as a copy of its page, and its changes are lost.
bool WriteBackIfDirty(PageBuffer* buffer) {
  if (!buffer->Dirty) return true;
  WritePage(buffer);
  if (LastOk()) return true;
  ReleaseBuffer(buffer);
  return false;
}

// Reads the whole slot of page n of key into page and spreads its items. A slot whose ItemCount
// lies outside 0..62 is damaged and fails with ErrDosIo before anything is moved.
bool ReadPageImage(FileBlock* fb, int32_t n, int16_t key, Page& page) {
  const SectionInfo& section = SectionOf(fb, key);
  if (section.SlotSize <= 0 || section.SlotSize > kPageBytes) {
    SetError(ErrDosIo);  // a geometry no open file block has; never read past the page
    return false;
  }
  DosReadAt(fb->IndexFile, SlotPosition(fb, key, n), static_cast<uint16_t>(section.SlotSize),
            page.Bytes);
  if (!LastOk()) return false;
  const int count = page.ItemCount();
  if (count < 0 || count > kMaxItems) {
    SetError(ErrDosIo);
    return false;
  }
  UnpackPage(page, section.KeyLength);
  return true;
}

void Bind(PageBuffer* buffer, FileBlock* fb, int32_t n, int16_t key) {
  buffer->Owner = fb;
  buffer->PageRef = n;
  buffer->Dirty = false;
  buffer->KeyNumber = static_cast<uint8_t>(key);
}

}  // namespace

void WritePage(PageBuffer* buffer) {
  FileBlock* fb = buffer->Owner;
  const SectionInfo& section = SectionOf(fb, buffer->KeyNumber);
  const int keyLength = section.KeyLength;
  buffer->Dirty = false;
  ++PoolCount.WriteBacks;
  PackPage(buffer->Page, static_cast<int16_t>(keyLength));
  // The area stays packed: the caller rebinds or releases the buffer right afterwards.
  DosWriteAt(fb->IndexFile, SlotPosition(fb, buffer->KeyNumber, buffer->PageRef),
             UsedBytes(buffer->Page, keyLength), buffer->Page.Bytes);
}

PageBuffer* GetPage(FileBlock* fb, int32_t n, int16_t key) {
  ResetStatus();
  if (PageBuffer* found = FindInRing(fb, n, key)) {
    ++PoolCount.Hits;
    TouchBuffer(found);
    return found;
  }
  ++PoolCount.Misses;
  PageBuffer* buffer = Pool.PoolHead;
  if (buffer == nullptr) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  if (!WriteBackIfDirty(buffer)) return nullptr;
  // From here the buffer no longer holds its previous page, whatever the read gives.
  ReleaseBuffer(buffer);
  if (!ReadPageImage(fb, n, key, buffer->Page)) return nullptr;
  Bind(buffer, fb, n, key);
  TouchBuffer(buffer);
  return buffer;
}

PageBuffer* NewPage(FileBlock* fb, int32_t& n, int16_t key) {
  ResetStatus();
  PageBuffer* buffer = Pool.PoolHead;
  if (buffer == nullptr) {
    SetError(ErrNoPageMemory);
    return nullptr;
  }
  if (buffer->Dirty) {
    if (!WriteBackIfDirty(buffer)) return nullptr;
    ReleaseBuffer(buffer);  // written back, so packed: no longer a copy of its page
  }
  AllocateSlot(fb, n, key);
  if (!LastOk()) return nullptr;  // a clean buffer keeps the page it held
  Bind(buffer, fb, n, key);
  TouchBuffer(buffer);
  return buffer;
}

void FreePage(PageBuffer* buffer) {
  FreeSlot(buffer->Owner, buffer->PageRef, buffer->KeyNumber);
  // Released whatever FreeSlot reported; never dirty, so the image is never written over the
  // chain link.
  ReleaseBuffer(buffer);
  GatherFreeBuffers();
}

void FlushPages(FileBlock* fb) {
  ResetStatus();
  PageBuffer* buffer = Pool.PoolHead;
  if (buffer == nullptr) return;
  // Least recently used first; writing back does not change the ring order.
  for (int32_t i = 0; i < Pool.PoolSize; ++i, buffer = buffer->Next) {
    if (buffer->Owner != fb) continue;
    if (!WriteBackIfDirty(buffer)) return;  // the rest stay as they are, no gathering
    buffer->Owner = nullptr;
  }
  GatherFreeBuffers();
}

void DropPages(FileBlock* fb, int16_t key) {
  PageBuffer* buffer = Pool.PoolHead;
  if (buffer == nullptr) return;
  for (int32_t i = 0; i < Pool.PoolSize; ++i, buffer = buffer->Next)
    if (buffer->Owner == fb && buffer->KeyNumber == key) ReleaseBuffer(buffer);
}

void ForgetFileBlock(FileBlock* fb) {
  PageBuffer* buffer = Pool.PoolHead;
  if (buffer == nullptr) return;
  for (int32_t i = 0; i < Pool.PoolSize; ++i, buffer = buffer->Next)
    if (buffer->Owner == fb) ReleaseBuffer(buffer);
}

bool PeekPage(FileBlock* fb, int32_t n, int16_t key, Page& copy) {
  if (const PageBuffer* found = FindInRing(fb, n, key)) {
    copy = found->Page;
    return true;
  }
  const KeepStatus keep;
  ResetStatus();
  return ReadPageImage(fb, n, key, copy);
}

}  // namespace kestro
