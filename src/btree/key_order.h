// The order of entries (key, data reference) in a key index: unsigned bytes, then length, then,
// in an index with duplicates, the data reference.
#pragma once

#include <cstdint>

#include "frame/short_string.h"

namespace kestro {

using Key = ShortString<50>;

void TruncateKey(Key& key, int maxLength);
// Keys are length-prefixed strings (length byte, then bytes).
int CompareKeys(const uint8_t* keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                bool useRefs);
inline int CompareKeys(const Key& keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                       bool useRefs) {
  return CompareKeys(&keyA.Length, keyB, refA, refB, useRefs);
}

}  // namespace kestro
