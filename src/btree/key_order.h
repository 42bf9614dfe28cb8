// The order of entries (key, data reference) in a key index: unsigned bytes, then length, then,
// in an index with duplicates, the data reference.
#pragma once

#include <cstdint>

#include "frame/short_string.h"
#include "pages/page.h"

namespace kestro {

using Key = ShortString<kMaxKeyLength>;  // a KeyString: length byte, then up to 50 bytes

void TruncateKey(Key& key, int maxLength);
// Keys are length-prefixed strings (length byte, then bytes).
int CompareKeys(const uint8_t* keyA, const uint8_t* keyB, int32_t refA, int32_t refB, bool useRefs);
inline int CompareKeys(const Key& keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                       bool useRefs) {
  return CompareKeys(&keyA.Length, keyB, refA, refB, useRefs);
}

// The search by halving that every descent makes in one page: Found when (key, dataRef) equals
// item M; otherwise R (0..ItemCount) is the number of items that sort before it.
struct PageSearch {
  bool Found;
  int M;
  int R;
};
PageSearch SearchPage(const Page& page, const Key& key, int32_t dataRef, bool useRefs);

}  // namespace kestro
