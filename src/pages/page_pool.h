// The one ring of page buffers shared by every file block of every task, kept in order of recent
// use: PoolHead is the least recently used buffer, PoolHead->Prev the most recently used.
#pragma once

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
  int16_t PoolSize = 0;
};

extern PagePool Pool;  // the one ring (api/library_state.cpp)

constexpr int16_t kPoolBuffers = 10;

// Builds a ring of count (at least 5) free buffers; on any failure nothing changes and 10000.
bool CreatePagePool(int16_t count);
void DestroyPagePool();  // frees every buffer without writing
void TouchBuffer(PageBuffer* buffer);
void GatherFreeBuffers();  // free buffers to the PoolHead end, both groups keeping their order

}  // namespace kestro
