// Page I/O: the only way the B-tree reaches pages. Pages are found in the ring or read whole from
// their slot, bound to new slots, marked dirty, freed, and written back lazily (10 + ItemCount x
// (KeyLength + 13) bytes) when their buffer is reused or their file block is flushed.
#pragma once

#include <cstdint>

#include "pages/page_pool.h"

struct FileBlock;

namespace kestro::internal {

void WritePage(PageBuffer* buffer);
// Page n of key k in the ring, most recently used afterwards; null (status set) on failure. A
// slot whose stored ItemCount lies outside 0..62 fails with ErrDosIo and leaves the buffer free.
PageBuffer* GetPage(FileBlock* fb, int32_t n, int16_t key);
// A new page slot of key k bound to a buffer; the page area is not cleared.
PageBuffer* NewPage(FileBlock* fb, int32_t& n, int16_t key);
// Binds the buffer NewPage would take to slot n of key k, a slot the caller has taken already
// (AllocateSlot); the page area is not cleared. A dirty victim is written back first.
PageBuffer* BindNewPage(FileBlock* fb, int32_t n, int16_t key);

// The buffers the ring holds: how many pages one operation can keep at hand at once.
int32_t PoolCapacity();
// Writes back, now, every dirty page among the `count` least recently used buffers; they keep
// their pages (clean) and their places in the order. Buffers never used among them are
// allocated first, and any among them too small for a page of key k given room (it then gives up
// its page). An operation calls it before its first change, so that the buffers its changes will
// take need no write and no memory. Stops at the first failed write (status set; that buffer
// stays dirty) or allocation (10000).
void CleanLeastRecent(const FileBlock* fb, int16_t key, int count);
inline void MarkDirty(PageBuffer* buffer) { buffer->Dirty = true; }
void FreePage(PageBuffer* buffer);
// FreePage for a page whose free-chain link the caller has written already (WriteFreeLink):
// the slot joins the chain in memory and the buffer is released, with no I/O.
void ReleaseFreedPage(PageBuffer* buffer);
void FlushPages(FileBlock* fb);
// Writes back every dirty page of fb, least recently used first, and keeps them all in the pool,
// clean. Stops at the first failed write (status set; that buffer and the rest keep their state).
void WriteBackPages(FileBlock* fb);
// Tells the rollback journal which slot bytes the write-back of fb's dirty pages will overwrite,
// so that it journals their committed images before (see WantCommittedImage).
void WantDirtyPageImages(FileBlock* fb);
void DropPages(FileBlock* fb, int16_t key);
// Releases, without writing, every buffer that still names fb (before fb is freed).
void ForgetFileBlock(FileBlock* fb);

// Writes a page built outside the ring (by the sorted build of an index) to slot n of key k:
// 10 + ItemCount x (KeyLength + 13) bytes. The caller makes sure that no buffer holds that page.
void WriteBuiltPage(FileBlock* fb, int32_t n, int16_t key, Page page);

// A page of key k in image, laid out at the key's item size.
Page ViewOf(const FileBlock* fb, int16_t key, PageImage& image);
// A copy of page n of key k for examination, into `copy` (see ViewOf): from the ring when it is
// there (the ring order is not touched), else read from its slot. The status pair is left as it
// was. False when unreadable.
bool PeekPage(FileBlock* fb, int32_t n, int16_t key, PageImage& copy);

}  // namespace kestro::internal
