// The library's allocator and its fault hook.
#include "frame/allocator.h"

namespace kestro {

void* AllocateZeroed(std::size_t size) {
  if (AllocationsBeforeFault == 0) {
    AllocationsBeforeFault = -1;
    return nullptr;
  }
  if (AllocationsBeforeFault > 0) --AllocationsBeforeFault;
  return std::calloc(1, size);
}

void Release(void* memory) { std::free(memory); }

void ArmAllocationFault(int skip) { AllocationsBeforeFault = skip < 0 ? -1 : skip; }

}  // namespace kestro
