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

// A key's length as the comparison takes it: a damaged length byte reads no more than 50 bytes.
int ComparedLength(const uint8_t* key) { return key[0] < kMaxKeyLength ? key[0] : kMaxKeyLength; }

// The four key bytes from `skip` on, big-endian, zeros past the key's end: for two keys that
// share their first `skip` bytes, different prefixes order them as the comparison does.
uint32_t PrefixAt(const uint8_t* key, int skip) {
  const int length = ComparedLength(key);
  uint32_t prefix = 0;
  for (int i = skip; i < skip + 4; ++i) prefix = prefix << 8 | (i < length ? key[1 + i] : 0u);
  return prefix;
}

void BuildDigest(const Page page, KeyDigest& d) {
  int count = page.ItemCount();
  count = count < 0 ? 0 : (count > kMaxItems ? kMaxItems : count);
  d.Count = static_cast<int16_t>(count);
  int skip = 0;
  bool sameLength = true;
  if (count > 0) {
    const uint8_t* first = page.Item(1).Key();
    skip = ComparedLength(first);
    for (int i = 2; i <= count; ++i) {
      const uint8_t* key = page.Item(i).Key();
      sameLength = sameLength && ComparedLength(key) == ComparedLength(first);
      skip = std::min(skip, ComparedLength(key));
      int same = 0;
      while (same < skip && key[1 + same] == first[1 + same]) ++same;
      skip = same;
    }
    std::memcpy(d.Shared, first + 1, size_t(skip));
  }
  d.Skip = static_cast<uint8_t>(skip);
  const int length = count > 0 ? ComparedLength(page.Item(1).Key()) : 0;
  d.Whole = count > 0 && sameLength && length <= skip + 4;
  d.WholeLength = static_cast<uint8_t>(length);
  d.Child0 = page.Child0();
  bool leaf = d.Child0 == 0;
  for (int i = 1; i <= count; ++i) leaf = leaf && page.Item(i).Child() == 0;
  d.Leaf = leaf;
  for (int i = 1; i <= count; ++i) {
    const ItemView item = page.Item(i);
    d.Items[i - 1] = {PrefixAt(item.Key(), skip), leaf ? item.DataRef() : item.Child()};
  }
  d.State = KeyDigest::kValid;
}

// The halving search of SearchPage over a valid digest: the same steps, each deciding its
// comparison from the shared bytes or the prefixes where they differ, else from the item. Where
// every key lies whole in the digest, an equal prefix is an equal key, and a leaf's digest holds
// the data reference that breaks the tie: such a search reads no item at all.
PageSearch SearchDigest(const Page page, const KeyDigest& d, const Key& key, int32_t dataRef,
                        bool useRefs) {
  const auto* lines = reinterpret_cast<const uint8_t*>(d.Items);
  for (int line = 0; line < d.Count * int(sizeof(DigestItem)); line += 64)
    __builtin_prefetch(lines + line);
  // Every item's key begins with Shared[0..Skip): one comparison with those bytes orders the key
  // against all items, unless the key begins with them too.
  const int length = ComparedLength(&key.Length);
  int shared = 0;
  const int common = std::min<int>(length, d.Skip);
  while (shared < common && key.Bytes[shared] == d.Shared[shared]) ++shared;
  int sign = 0;
  if (shared < common)
    sign = key.Bytes[shared] < d.Shared[shared] ? -1 : 1;
  else if (length < d.Skip)
    sign = -1;  // a proper prefix of every key
  const uint32_t prefix = sign == 0 ? PrefixAt(&key.Length, d.Skip) : 0;
  const bool wholeInDigest = d.Whole && length == d.WholeLength && (!useRefs || d.Leaf);
  int left = 1;
  int right = d.Count;
  int middle = 0;
  while (right >= left) {
    middle = (left + right) / 2;
    int c = sign;
    if (c == 0) {
      const DigestItem& theirs = d.Items[middle - 1];
      if (prefix != theirs.Prefix) {
        c = prefix < theirs.Prefix ? -1 : 1;
      } else if (wholeInDigest) {
        c = useRefs ? CompareRefs(dataRef, theirs.Link) : 0;
      } else {
        const ItemView item = page.Item(middle);
        c = CompareKeys(key, item.Key(), dataRef, item.DataRef(), useRefs);
      }
    }
    if (c <= 0) right = middle - 1;
    if (c >= 0) left = middle + 1;
  }
  if (left - right > 1) return {true, middle, middle};
  return {false, middle, right};
}

}  // namespace

PageSearch SearchPage(const Page page, const Key& key, int32_t dataRef, bool useRefs) {
  if (KeyDigest* d = page.Digest()) {
    if (d->State == KeyDigest::kSeenTwice) BuildDigest(page, *d);
    if (d->State == KeyDigest::kValid) return SearchDigest(page, *d, key, dataRef, useRefs);
    ++d->State;  // a page searched once or twice may change before the next search
  }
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
