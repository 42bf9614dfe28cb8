// The library's allocator and its fault hook.
#include "frame/allocator.h"

#include <cstdint>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestro::internal {

// A fault armed with 2 lets two calls pass (2 to 1, 1 to 0); the third finds 0, fails and disarms,
// so later calls pass again.
bool AllocationPermitted() {
  if (AllocationsBeforeFault == 0) {
    AllocationsBeforeFault = -1;
    return false;
  }
  if (AllocationsBeforeFault > 0) --AllocationsBeforeFault;
  return true;
}

void* AllocateZeroed(std::size_t size) {
  return AllocationPermitted() ? std::calloc(1, size) : nullptr;
}

void* AllocateSpare(std::size_t size) { return std::calloc(1, size); }

void Release(void* memory) { std::free(memory); }

void* ReserveMemory(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so it is turned into the null that
  // callers test for.
  if (memory == MAP_FAILED) return nullptr;
  // Large pages keep the translations of a big pool few; refused, small pages serve as well.
  madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

void ReturnMemory(void* memory, std::size_t bytes) {
  if (memory != nullptr) munmap(memory, bytes);
}

namespace {

std::size_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // An unknown amount counts as no limit, so FitsInMemory does not refuse a size because of it.
  if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

std::size_t Limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// Each bound is compared with the request alone: memory already in use is not subtracted.
bool FitsInMemory(std::size_t bytes) {
  return bytes <= PhysicalMemory() && bytes <= Limit(RLIMIT_AS) && bytes <= Limit(RLIMIT_DATA);
}

// Every negative skip becomes -1, the disarmed value; 0 makes the very next counted allocation
// fail.
void ArmAllocationFault(int skip) { AllocationsBeforeFault = skip < 0 ? -1 : skip; }

}  // namespace kestro::internal
