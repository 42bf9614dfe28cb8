// The entry order of a key index and the search by halving that every descent makes in a page.
#include "btree/key_order.h"

#include <algorithm>

namespace kestro::internal {

void TruncateKey(Key& key, int maxLength) {
  if (key.Length > maxLength) key.Length = static_cast<uint8_t>(maxLength);
}

namespace {

// The key of item i is asked for from memory ahead of its comparison.
void PrefetchKey(const Page& page, int i) { __builtin_prefetch(page.ItemBytes(i) + kItemKey); }

}  // namespace

PageSearch SearchPage(const Page& page, const Key& key, int32_t dataRef, bool useRefs) {
  int left = 1;
  int right = page.ItemCount();
  int middle = 0;
  while (right >= left) {
    middle = (left + right) / 2;
    // Both items the next step may compare are fetched while this one is compared, so that the
    // steps through a page not in the cache overlap their waits instead of adding them up.
    PrefetchKey(page, (left + middle - 1) / 2 > 0 ? (left + middle - 1) / 2 : 1);
    PrefetchKey(page, (middle + 1 + right) / 2);
    const ItemView item = page.Item(middle);
    const int c = CompareKeys(key, item.Key(), dataRef, item.DataRef(), useRefs);
    if (c <= 0) right = middle - 1;
    if (c >= 0) left = middle + 1;
  }
  // Only an equal comparison moves both bounds, leaving left two above right.
  if (left - right > 1) return {true, middle, middle};
  return {false, middle, right};
}

}  // namespace kestro::internal
