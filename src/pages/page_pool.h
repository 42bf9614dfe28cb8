// The one ring of page buffers shared by every file block of every task, kept in order of recent
// use: PoolHead is the least recently used buffer, PoolHead->Prev the most recently used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pages/page.h"

struct FileBlock;

namespace kestro {

struct PageBuffer {
  kestro::Page Page;
  FileBlock* Owner;  // null: the buffer is free
  int32_t PageRef;
  bool Dirty;
  uint8_t KeyNumber;  // 1..8
  PageBuffer* Prev;   // towards the least recently used end
  PageBuffer* Next;   // towards the most recently used end
};

struct PagePool {
  PageBuffer* PoolHead = nullptr;
  int32_t PoolSize = 0;
};

inline PagePool Pool;

constexpr int32_t kPoolBuffers = 10;        // the default size
constexpr int32_t kMinSetPoolBuffers = 10;  // the least a caller may ask for

// The size the next pool is built with; changed only while no file block is open.
inline int32_t PoolSizeWanted = kPoolBuffers;

// What the pool did since the library was loaded or the counters were reset.
struct PoolCounters {
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t WriteBacks = 0;
};
inline PoolCounters PoolCount;

// Builds a ring of count (at least 5) free buffers; on any failure nothing changes and 10000.
bool CreatePagePool(int32_t count);
// Replaces the pool by a new one of count buffers, dropping every page the old one holds; when
// the new one cannot be built the old one stays as it was and the status says why.
bool ResizePagePool(int32_t count);
// Whether a pool of count buffers fits the machine's memory; otherwise 10000.
bool PoolSizeFits(int32_t count);
// Memory one buffer of the pool takes, bookkeeping included.
std::size_t BytesPerBuffer();
void DestroyPagePool();  // frees every buffer without writing
void TouchBuffer(PageBuffer* buffer);
void GatherFreeBuffers();  // free buffers to the PoolHead end, both groups keeping their order

}  // namespace kestro
