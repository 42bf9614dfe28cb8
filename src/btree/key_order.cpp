// The entry order of a key index and the search by halving that every descent makes in a page.
#include "btree/key_order.h"

#include <algorithm>

namespace kestro::internal {

void TruncateKey(Key& key, int maxLength) {
  if (key.Length > maxLength) key.Length = static_cast<uint8_t>(maxLength);
}

namespace {

// The key of item i is asked for from memory ahead of its comparison.
void PrefetchKey(const Page page, int i) { __builtin_prefetch(page.ItemBytes(i) + kItemKey); }

// The items the first `depth` steps of the search over left..right may compare (the middle, then
// the middles of both halves, ...), all asked for at once: a page not in the cache then costs
// about one wait for those steps instead of one per step.
void PrefetchSearchTree(const Page page, int left, int right, int depth) {
  if (depth == 0 || right < left) return;
  const int middle = (left + right) / 2;
  PrefetchKey(page, middle);
  PrefetchSearchTree(page, left, middle - 1, depth - 1);
  PrefetchSearchTree(page, middle + 1, right, depth - 1);
}

}  // namespace

PageSearch SearchPage(const Page page, const Key& key, int32_t dataRef, bool useRefs) {
  int left = 1;
  int right = page.ItemCount();
  int middle = 0;
  PrefetchSearchTree(page, left, right, 4);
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
