// The record cache: whole 4 KiB blocks of the data files, kept in memory so that reading a
// record found there costs no transfer. Library-wide, of a size in bytes the application sets
// (0, the default, keeps none); its memory is reserved whole and committed as blocks are first
// cached. A file takes part only while its open keeps every other writer out (sharing "deny
// write" or "deny both"), so no one else should change the bytes it holds; where the file system
// does not enforce that, a read served from memory first makes sure that the file's length is the
// one this open left (dosfile/dos_file.h).
// Writes through go to the file first and then into the cached blocks they cover. With write-
// behind on, a record write only changes the cached block and marks the bytes it changed as held;
// they reach the file when the block is written back (at a flush, a close, or when the clock
// gives its slot to another block). When the cache is full, the block to give up is chosen by a
// clock over the blocks' use bits. Nothing here calls the host's file services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosfile/dos_file.h"

namespace kestro::internal {

constexpr int kCacheBlockShift = 12;
constexpr uint32_t kCacheBlockBytes = 1u << kCacheBlockShift;  // 4096

struct CachedBlockSlot {
  DosFile* File;  // null: the slot is free
  uint32_t Block;
  bool Held;  // bytes [HeldFrom, HeldTo) of the block were written behind: the file lacks them
  uint16_t HeldFrom;
  uint16_t HeldTo;
};

struct ReadCache {
  uint8_t* Memory = nullptr;  // Capacity blocks, reserved
  CachedBlockSlot* Slots = nullptr;
  // Per slot: read or written since the clock last passed. Apart from the slots, so that a hit
  // touches one byte of a small array and not the slot's line.
  uint8_t* Used = nullptr;
  uint32_t Capacity = 0;  // 0: no cache
  uint32_t Taken = 0;     // slots handed out at least once; those above were never used
  uint32_t Hand = 0;
};

extern ReadCache RecordCache;           // api/library_state.cpp
extern int64_t RecordCacheBytesWanted;  // the size in force, as the application set it

// A write-back writes held bytes of adjacent blocks as one transfer of at most this many bytes,
// gathered here (api/library_state.cpp).
constexpr uint32_t kWriteBackRunBlocks = 16;
constexpr uint32_t kWriteBackRunBytes = kWriteBackRunBlocks * kCacheBlockBytes;
extern uint8_t WriteBackRun[kWriteBackRunBytes];

// Replaces the cache by one of `bytes` (rounded down to whole blocks; 0: none). The caller makes
// sure that no file has cached blocks. False with 10000 when the memory cannot be had; the old
// cache then stays.
bool ResizeReadCache(int64_t bytes);

// Whether reads of the file may be served from the cache (and records written behind).
bool FileIsCacheable(const DosFile& file);

uint8_t* SlotBytes(uint32_t slot);
inline CachedBlockSlot& SlotAt(uint32_t slot) { return RecordCache.Slots[slot]; }

// The slot holding block `block` of the file, marked used; false when it is not cached.
bool FindCachedSlot(const DosFile& file, uint32_t block, uint32_t& slot);
// The slot the next new block takes: one never used, else the clock's choice. It may still hold
// a block, held bytes included: the caller writes those back before it binds the slot.
uint32_t ChooseSlotToReuse();
// Binds the slot to block `block` of the file (the block it held, if any, is let go); false, with
// the slot untouched, when the file's block table cannot grow. The caller fills the slot.
bool BindSlot(DosFile& file, uint32_t block, uint32_t slot);
void ForgetCachedBlock(DosFile& file, uint32_t block);

// Bytes [from, to) of the slot's block were written behind.
void MarkHeld(uint32_t slot, uint16_t from, uint16_t to);
// The slot's held bytes have reached the file.
void MarkWrittenBack(uint32_t slot);

// Bytes written to the file at position go into the blocks they cover.
void WriteThroughCache(DosFile& file, int64_t position, const void* bytes, uint32_t count);
// After a write of [position, position + count) that failed or moved fewer bytes: what the file
// holds there is not known. Blocks that hold nothing behind are let go; a block with held bytes
// keeps its image, which its write-back then puts over the whole range again.
void DistrustCachedRange(DosFile& file, int64_t position, uint32_t count);
// Lets go of every block of the file that holds nothing behind.
void ForgetCleanBlocks(DosFile& file);
// Drops every block of the file and its table, held bytes included (at close, when everything
// was written back, or when a disposal gives up what could not be).
void ForgetCachedFile(DosFile& file);

}  // namespace kestro::internal
