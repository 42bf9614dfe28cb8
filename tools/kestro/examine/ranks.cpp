// Percentiles and histograms from ranks.
#include "examine/ranks.h"

#include <algorithm>
#include <cmath>

#include "access/schema_files.h"
#include "base/errors.h"

namespace kestro_cli {

// Converts between percentiles, ranks and keys using rank queries on the index. An argument is
// parsed here, PercentileRank turns a percentage into a rank, and EntryAtRank fetches the entry
// there. EntriesBefore goes the other way, from a key to a count, and KeyHistogram combines both
// directions.
RankArgument ParseRankArgument(const std::string& text) {
  RankArgument wanted;
  std::string number = text;
  // Only one marker is removed, so "p50%" loses its percent sign and then fails the digit test on
  // the "p".
  if (!number.empty() && number.back() == '%') {
    wanted.percent = true;
    number.pop_back();
  } else if (!number.empty() && (number[0] == 'p' || number[0] == 'P')) {
    wanted.percent = true;
    number.erase(0, 1);
  }
  // Checked before converting because stod and stoll would accept signs and leading spaces, ignore
  // trailing text, and throw on a lone ".".
  const bool digits = !number.empty() &&
                      number.find_first_not_of(wanted.percent ? "0123456789." : "0123456789") ==
                          std::string::npos &&
                      std::count(number.begin(), number.end(), '.') <= 1 && number != ".";
  // Eighteen digits always fit in 64 bits, so stoll cannot overflow.
  if (!digits || number.size() > 18) {
    UsageError("RANK is a rank (1, 2, ...) or a percentile (50%, p99, p99.9), not \"" + text +
               "\"");
  }
  if (wanted.percent) {
    wanted.value = std::stod(number);
    if (wanted.value > 100) UsageError("a percentile lies in 0..100, not " + number);
  } else {
    wanted.rank = std::stoll(number);
  }
  return wanted;
}

// For 50% of 301 entries, 150.5 rounds up to rank 151, and 0% is raised to rank 1. An empty index
// returns 0 early, because clamp needs its upper bound to be no lower than 1.
int64_t PercentileRank(double percent, int64_t total) {
  if (total <= 0) return 0;
  const auto rank = static_cast<int64_t>(std::ceil(percent / 100.0 * static_cast<double>(total)));
  return std::clamp<int64_t>(rank, 1, total);
}

RankedEntry EntryAtRank(const KeyLookup& lookup, int64_t rank) {
  RankedEntry entry;
  entry.rank = rank;
  const kestro::Entry found =
      lookup.block->Check(lookup.Index().at_rank(static_cast<int32_t>(rank)),
                          "cannot read rank " + std::to_string(rank));
  entry.key = found.key();
  entry.ref = found.record();
  return entry;
}

int64_t EntriesBefore(const KeyLookup& lookup, const std::string& key) {
  // The rank the key would have is one more than the entries before it.
  return lookup.block->Check(lookup.Index().rank_of(key),
                             "cannot rank in key " + std::to_string(lookup.key)) -
         1;
}

// The two callbacks hold references to lookup and query the index each time they are called, so
// the lookup must stay open until the histogram is returned.
std::vector<Bucket> KeyHistogram(const KeyLookup& lookup, int buckets, bool textKey) {
  kestro::schema::RankedKeys keys;
  keys.total = lookup.Entries();
  keys.keyLength = static_cast<size_t>(lookup.keyLength);
  keys.keyAt = [&](int64_t rank) { return EntryAtRank(lookup, rank).key; };
  keys.entriesBefore = [&](const std::string& key) { return EntriesBefore(lookup, key); };
  return kestro::schema::KeyHistogram(keys, buckets, textKey);
}

}  // namespace kestro_cli
