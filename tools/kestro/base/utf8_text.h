// Counting UTF-8 text by characters, for output that lines text up or cuts it: a character is a
// byte that does not continue a sequence, so text that is not UTF-8 counts a character per byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestro_cli {

// A byte that continues a UTF-8 sequence (10xxxxxx).
inline bool ContinuesCharacter(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

inline size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char byte) { return !ContinuesCharacter(byte); }));
}

}  // namespace kestro_cli
