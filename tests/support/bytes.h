// Little-endian integers in file images, as the tests read and patch them. Written apart from
// the library's own codecs on purpose: a test that decoded the files with the library's helpers
// could not see a fault in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro_test {

using Bytes = std::vector<uint8_t>;

inline int32_t Load32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

inline void Store32(uint8_t* p, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline int16_t Load16(const uint8_t* p) {
  return static_cast<int16_t>(uint16_t{p[0]} | uint16_t{p[1]} << 8);
}

inline void Store16(uint8_t* p, int16_t value) {
  const auto v = static_cast<uint16_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The 32-bit integer at byte `at` of an image; a position past the end fails the test's
// std::out_of_range instead of reading beyond the image.
inline int32_t Int32At(const Bytes& b, size_t at) {
  static_cast<void>(b.at(at + 3));
  return Load32(b.data() + at);
}

inline void PutInt32(Bytes& b, size_t at, int32_t value) {
  static_cast<void>(b.at(at + 3));
  Store32(b.data() + at, value);
}

}  // namespace kestro_test
