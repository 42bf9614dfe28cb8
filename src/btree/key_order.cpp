// The entry order of a key index and the search by halving that every descent makes in a page.
#include "btree/key_order.h"

#include <algorithm>

namespace kestro {

void TruncateKey(Key& key, int maxLength) {
  if (key.Length > maxLength) key.Length = static_cast<uint8_t>(maxLength);
}

int CompareKeys(const uint8_t* keyA, const uint8_t* keyB, int32_t refA, int32_t refB,
                bool useRefs) {
  // A stored key never exceeds 50 bytes; a damaged length byte must not read past the item.
  const int lengthA = std::min<int>(keyA[0], kMaxKeyLength);
  const int lengthB = std::min<int>(keyB[0], kMaxKeyLength);
  const int n = std::min(lengthA, lengthB);
  for (int i = 1; i <= n; ++i) {
    if (keyA[i] != keyB[i]) return keyA[i] > keyB[i] ? 1 : -1;
  }
  if (lengthA != lengthB) return lengthA > lengthB ? 1 : -1;
  if (!useRefs) return 0;
  // The difference wraps as 32-bit two's complement does; its sign decides.
  const auto difference =
      static_cast<int32_t>(static_cast<uint32_t>(refA) - static_cast<uint32_t>(refB));
  return difference > 0 ? 1 : (difference < 0 ? -1 : 0);
}

PageSearch SearchPage(const Page& page, const Key& key, int32_t dataRef, bool useRefs) {
  int left = 1;
  int right = page.ItemCount();
  int middle = 0;
  while (right >= left) {
    middle = (left + right) / 2;
    const ItemView item = page.Item(middle);
    const int c = CompareKeys(key, item.Key(), dataRef, item.DataRef(), useRefs);
    if (c <= 0) right = middle - 1;
    if (c >= 0) left = middle + 1;
  }
  // Only an equal comparison moves both bounds, leaving left two above right.
  if (left - right > 1) return {true, middle, middle};
  return {false, middle, right};
}

}  // namespace kestro
