// The order of entries (key, data reference) in a key index: unsigned bytes, then length, then,
// in an index with duplicates, the data reference.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "frame/short_string.h"
#include "pages/page.h"

namespace kestro::internal {

using Key = ShortString<kMaxKeyLength>;  // a KeyString: length byte, then up to 50 bytes

void TruncateKey(Key& key, int maxLength);
// The order of two data references of equal keys: the sign of their difference, which wraps as
// 32-bit two's complement does.
inline int CompareRefs(int32_t refA, int32_t refB) {
  const auto difference =
      static_cast<int32_t>(static_cast<uint32_t>(refA) - static_cast<uint32_t>(refB));
  return difference > 0 ? 1 : (difference < 0 ? -1 : 0);
}
// Keys are length-prefixed strings (length byte, then bytes). Inline: every step of every
// descent compares, so the comparison runs as a tight loop in the caller.
inline int CompareKeys(const uint8_t* keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                       bool useRefs) {
  // A stored key never exceeds 50 bytes; a damaged length byte must not read past the item.
  const int lengthA = keyA[0] < kMaxKeyLength ? keyA[0] : kMaxKeyLength;
  const int lengthB = keyB[0] < kMaxKeyLength ? keyB[0] : kMaxKeyLength;
  const int n = lengthA < lengthB ? lengthA : lengthB;
  const uint8_t* a = keyA + 1;
  const uint8_t* b = keyB + 1;
  int i = 0;
  // Eight bytes at a time, read big-endian so that word order is byte order.
  for (; i + 8 <= n; i += 8) {
    uint64_t wordA, wordB;
    std::memcpy(&wordA, a + i, 8);
    std::memcpy(&wordB, b + i, 8);
    if (wordA == wordB) continue;
    if constexpr (std::endian::native == std::endian::little) {
      wordA = __builtin_bswap64(wordA);
      wordB = __builtin_bswap64(wordB);
    }
    return wordA > wordB ? 1 : -1;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  if (lengthA != lengthB) return lengthA > lengthB ? 1 : -1;
  return useRefs ? CompareRefs(refA, refB) : 0;
}
inline int CompareKeys(const Key& keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                       bool useRefs) {
  return CompareKeys(&keyA.Length, keyB, refA, refB, useRefs);
}

// The search by halving that every descent makes in one page: Found when (key, dataRef) equals
// item M; otherwise R (0..ItemCount) is the number of items that sort before it. A page of the
// pool searched again after a change is searched through the digest of its keys, in the same
// steps with the same outcome.
struct PageSearch {
  bool Found;
  int M;
  int R;
};
PageSearch SearchPage(const Page page, const Key& key, int32_t dataRef, bool useRefs);

}  // namespace kestro::internal
