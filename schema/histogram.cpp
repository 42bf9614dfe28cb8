// The histogram of a key index: equal-width buckets between its first and last key, each counted
// by the ranks of its boundaries.
#include "kestro/schema/histogram.hpp"

#include <algorithm>

#include "kestro.hpp"

namespace kestro::schema {
namespace {

constexpr size_t kWidth = 8;

// Eight bytes of a key from `offset` as a big-endian number (short keys padded with zero bytes).
uint64_t Leading(const std::string& key, size_t offset) {
  uint64_t v = 0;
  for (size_t i = offset; i < offset + kWidth; ++i)
    v = v << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0);
  return v;
}

// The key `prefix` + the 8 bytes of v, cut to `length` bytes.
std::string BoundaryKey(const std::string& prefix, uint64_t v, size_t length) {
  std::string key = prefix;
  for (size_t i = 0; i < kWidth; ++i) key.push_back(static_cast<char>(v >> (8 * (kWidth - 1 - i))));
  key.resize(std::min(key.size(), length));
  return key;
}

size_t CommonPrefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The keys that divide the entries, from the first key to the last, strictly increasing.
std::vector<std::string> Boundaries(const RankedKeys& keys, int buckets, bool textKey) {
  const std::string first = keys.keyAt(1);
  const std::string last = keys.keyAt(keys.total);
  // Text is divided after the bytes that every key shares; integers as whole numbers.
  const size_t offset = textKey ? CommonPrefix(first, last) : 0;
  const std::string prefix = first.substr(0, offset);
  const uint64_t lo = Leading(first, offset);
  const uint64_t span = Leading(last, offset) - lo;
  const int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(buckets), span + 1));
  std::vector<std::string> bounds = {first};
  for (int i = 1; i < count; ++i) {
    // lo + span * i / count without overflow: quotient and remainder apart.
    const uint64_t step = span / count * i + span % count * i / count;
    std::string bound = BoundaryKey(prefix, lo + step, keys.keyLength);
    if (textKey) {
      // A boundary people can read: the first two bytes after the shared prefix of the entry
      // at or after the point.
      const int64_t at = keys.entriesBefore(bound) + 1;
      if (at > keys.total) break;
      bound = keys.keyAt(at).substr(0, offset + 2);
    }
    if (kestro::compare_entries(bound, 0, bounds.back(), 0, false) > 0) bounds.push_back(bound);
  }
  bounds.push_back(last);
  return bounds;
}

}  // namespace

std::vector<Bucket> KeyHistogram(const RankedKeys& keys, int buckets, bool textKey) {
  std::vector<Bucket> result;
  if (keys.total == 0 || buckets < 1) return result;
  const std::vector<std::string> bounds = Boundaries(keys, buckets, textKey);
  int64_t before = 0;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t upTo =
        i + 2 == bounds.size() ? keys.total : std::max(before, keys.entriesBefore(bounds[i + 1]));
    result.push_back({bounds[i], bounds[i + 1], upTo - before});
    before = upTo;
  }
  if (result.empty()) result.push_back({bounds.front(), bounds.back(), keys.total});
  return result;
}

}  // namespace kestro::schema
