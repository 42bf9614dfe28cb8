// The library's allocator and its fault hook.
#include "frame/allocator.h"

#include <cstdint>

#include <sys/resource.h>
#include <unistd.h>

namespace kestro::internal {

void* AllocateZeroed(std::size_t size) {
  if (AllocationsBeforeFault == 0) {
    AllocationsBeforeFault = -1;
    return nullptr;
  }
  if (AllocationsBeforeFault > 0) --AllocationsBeforeFault;
  return std::calloc(1, size);
}

void Release(void* memory) { std::free(memory); }

namespace {

std::size_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

std::size_t Limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

bool FitsInMemory(std::size_t bytes) {
  return bytes <= PhysicalMemory() && bytes <= Limit(RLIMIT_AS) && bytes <= Limit(RLIMIT_DATA);
}

void ArmAllocationFault(int skip) { AllocationsBeforeFault = skip < 0 ? -1 : skip; }

}  // namespace kestro::internal
