// Length-prefixed byte strings of a fixed maximum, the form every name and key takes at the
// interface: byte 0 is the length, the bytes follow. Arguments are cut to the maximum on entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestro::internal {

template <int Max>
struct ShortString {
  static_assert(Max > 0 && Max < 256);
  uint8_t Length = 0;
  uint8_t Bytes[Max] = {};

  // Copies a caller's length-prefixed string, reading at most Max bytes; null gives "".
  static ShortString From(const unsigned char* source) {
    ShortString s;
    if (source != nullptr) {
      s.Length = static_cast<uint8_t>(std::min<int>(source[0], Max));
      std::memcpy(s.Bytes, source + 1, s.Length);
    }
    return s;
  }

  static ShortString From(std::string_view text) {
    ShortString s;
    s.Length = static_cast<uint8_t>(std::min<size_t>(text.size(), Max));
    std::memcpy(s.Bytes, text.data(), s.Length);
    return s;
  }

  // Appends as much of text as fits.
  void Append(std::string_view text) {
    const int room = Max - Length;
    const int n = std::min<int>(room, static_cast<int>(text.size()));
    std::memcpy(Bytes + Length, text.data(), n);
    Length = static_cast<uint8_t>(Length + n);
  }

  std::string_view View() const { return {reinterpret_cast<const char*>(Bytes), Length}; }

  // Writes length byte and all Max bytes into a caller's buffer of 1 + Max bytes.
  void CopyOut(unsigned char* target) const {
    target[0] = Length;
    std::memcpy(target + 1, Bytes, Max);
  }

  // Like From, but keeps every byte of the caller's buffer (length beyond Max is cut).
  static ShortString FromBuffer(const unsigned char* source) {
    ShortString s;
    s.Length = static_cast<uint8_t>(std::min<int>(source[0], Max));
    std::memcpy(s.Bytes, source + 1, Max);
    return s;
  }
};

}  // namespace kestro::internal
