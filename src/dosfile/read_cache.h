// The record cache: whole 4 KiB blocks of the data files, kept in memory so that reading a
// record found there costs no system call. Library-wide, of a size in bytes the application
// sets (0, the default, keeps none); its memory is reserved whole and committed as blocks are
// first cached. A file takes part only while its open keeps every other writer out (sharing
// "deny write" or "deny both"), so no one else can change the bytes it holds. Writes go to the
// file first and then into the cached blocks they cover; a write that fails or moves fewer bytes
// drops those blocks instead. Closing a file forgets its blocks. When the cache is full, the block
// to give up is chosen by a clock over the blocks' use bits.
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
  bool Used;  // read since the clock last passed
};

struct ReadCache {
  uint8_t* Memory = nullptr;  // Capacity blocks, reserved
  CachedBlockSlot* Slots = nullptr;
  uint32_t Capacity = 0;  // 0: no cache
  uint32_t Taken = 0;     // slots handed out at least once; those above were never used
  uint32_t Hand = 0;
};

extern ReadCache RecordCache;           // api/library_state.cpp
extern int64_t RecordCacheBytesWanted;  // the size in force, as the application set it

// Replaces the cache by one of `bytes` (rounded down to whole blocks; 0: none). The caller makes
// sure that no file has cached blocks. False with 10000 when the memory cannot be had; the old
// cache then stays.
bool ResizeReadCache(int64_t bytes);

// Whether reads of the file may be served from the cache.
bool FileIsCacheable(const DosFile& file);
// The cached copy of block `block` of the file, marked used; null when it is not cached.
uint8_t* FindCachedBlock(const DosFile& file, uint32_t block);
// Room for block `block` of the file, now counted as cached (the caller fills it, or forgets it
// again); null when the file's block table cannot grow.
uint8_t* AddCachedBlock(DosFile& file, uint32_t block);
void ForgetCachedBlock(DosFile& file, uint32_t block);
// Bytes written to the file at position go into the blocks they cover.
void WriteThroughCache(DosFile& file, int64_t position, const void* bytes, uint32_t count);
// Drops the blocks covering [position, position + count).
void ForgetCachedRange(DosFile& file, int64_t position, uint32_t count);
// Drops every block of the file and its table (at close, or after a write whose place is unknown).
void ForgetCachedFile(DosFile& file);

}  // namespace kestro::internal
