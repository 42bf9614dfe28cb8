// The one allocator of the library. Task records, FileBlocks, page buffers and the sets of free
// records all come from here; an exhausted heap (or an armed test fault) gives null, never an
// exception or an abort.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestro::internal {

// Returns zero-filled memory for one object, or null.
void* AllocateZeroed(std::size_t size);
void Release(void* memory);
// Address space for `bytes` of zero-filled memory that the system commits only as it is first
// touched (in large pages where it can), or null. It is not counted by the fault hook: take
// each object carved from it with AllocationPermitted.
void* ReserveMemory(std::size_t bytes);
void ReturnMemory(void* memory, std::size_t bytes);
// Zero-filled memory the library can do without (an index that only speeds things up): not
// counted by the fault hook; null when exhausted. Released with Release.
void* AllocateSpare(std::size_t size);
// One allocation as the fault hook counts it: false when the armed fault fires.
bool AllocationPermitted();
// Whether `bytes` more could be held at all: within the machine's physical memory and the
// process's address-space and data limits. A promise of nothing; allocations can still fail.
bool FitsInMemory(std::size_t bytes);

// Test hook: the allocation after `skip` successful ones fails; -1 disarms.
void ArmAllocationFault(int skip);

// Successful allocations left before the armed fault; -1: disarmed (api/library_state.cpp).
extern int AllocationsBeforeFault;

// Allocates a value-initialised T (all fields zero for the library's plain records).
template <typename T>
T* New() {
  void* memory = AllocateZeroed(sizeof(T));
  return memory == nullptr ? nullptr : new (memory) T();
}

template <typename T>
void Delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  Release(object);
}

}  // namespace kestro::internal
