// Arithmetic on entry counts (KeyTotal, Child0Count, SubtreeCount): signed 32-bit values that wrap
// as two's complement does. They are exact in a sound index; a damaged one read from a file must
// not make the arithmetic undefined.
#pragma once

#include <cstdint>

namespace kestro::internal {

inline int32_t WrapCount(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace kestro::internal
