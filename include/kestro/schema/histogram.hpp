// kestro/schema/histogram.hpp: the histogram of a key index, buckets of equal width between its
// smallest and largest key, counted by rank. Every client draws the same buckets from it.
// Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_HISTOGRAM_HPP
#define KESTRO_SCHEMA_HISTOGRAM_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro::schema {

struct Bucket {
  std::string from;  // the bucket holds entries from `from` (inclusive) ...
  std::string to;    // ... to `to` (exclusive; inclusive for the last bucket)
  int64_t count = 0;
};

// How the histogram reads the index: the key of the entry at a rank (1..total) and the number of
// entries before a key. Either may throw; the histogram lets it through.
struct RankedKeys {
  int64_t total = 0;
  size_t keyLength = 0;
  std::function<std::string(int64_t rank)> keyAt;
  std::function<int64_t(const std::string& key)> entriesBefore;
};

// `buckets` buckets of equal width between the smallest and the largest key, the width measured
// on the first 8 bytes of a key read as a big-endian number (so integers of a schema are exact).
// Text keys (`textKey`) are divided after the bytes every key shares, at boundaries people can
// read.
std::vector<Bucket> KeyHistogram(const RankedKeys& keys, int buckets, bool textKey);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_HISTOGRAM_HPP
