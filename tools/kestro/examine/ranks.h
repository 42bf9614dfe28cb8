// What counted indexes answer at the command line: a rank or a percentile turned into a rank,
// and the distribution of a key taken from ranks alone (a rank per bucket boundary, so the cost
// is buckets x height, never a scan).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "examine/key_lookup.h"
#include "kestro/schema/histogram.hpp"

namespace kestro_cli {

struct RankArgument {
  bool percent = false;
  double value = 0;  // the percentile, 0..100
  int64_t rank = 0;
};

// "17" (a rank), "50%", "p50", "P99.9" (percentiles); a usage error otherwise.
RankArgument ParseRankArgument(const std::string& text);
// The nearest rank of a percentile among `total` entries: ceil(p / 100 x total), at least 1.
int64_t PercentileRank(double percent, int64_t total);

// The entry of a rank: its key and record.
struct RankedEntry {
  int64_t rank = 0;
  std::string key;
  int32_t ref = 0;
};
RankedEntry EntryAtRank(const KeyLookup& lookup, int64_t rank);

// Entries of the key that sort before `key`, from one rank query.
int64_t EntriesBefore(const KeyLookup& lookup, const std::string& key);

using Bucket = kestro::schema::Bucket;

// `buckets` buckets of equal width between the smallest and the largest key, the width measured
// on the first 8 bytes of a key read as a big-endian number (so integers of a schema are exact,
// and text is divided by its leading bytes).
std::vector<Bucket> KeyHistogram(const KeyLookup& lookup, int buckets, bool textKey);

}  // namespace kestro_cli
