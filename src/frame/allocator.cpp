// The library's allocator and its fault hook.
#include "frame/allocator.h"

namespace kestro {
namespace {
int allocationsBeforeFault = -1;  // -1: disarmed
}

void* AllocateZeroed(std::size_t size) {
  if (allocationsBeforeFault == 0) {
    allocationsBeforeFault = -1;
    return nullptr;
  }
  if (allocationsBeforeFault > 0) --allocationsBeforeFault;
  return std::calloc(1, size);
}

void Release(void* memory) { std::free(memory); }

void ArmAllocationFault(int skip) { allocationsBeforeFault = skip < 0 ? -1 : skip; }

}  // namespace kestro
