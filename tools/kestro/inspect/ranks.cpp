// Percentiles and histograms from ranks.
#include "inspect/ranks.h"

#include <algorithm>
#include <cmath>

#include "access/schema_files.h"
#include "base/errors.h"

namespace kestro_cli {

RankSpec ParseRankSpec(const std::string& text) {
  RankSpec spec;
  std::string number = text;
  if (!number.empty() && number.back() == '%') {
    spec.percent = true;
    number.pop_back();
  } else if (!number.empty() && (number[0] == 'p' || number[0] == 'P')) {
    spec.percent = true;
    number.erase(0, 1);
  }
  const bool digits =
      !number.empty() &&
      number.find_first_not_of(spec.percent ? "0123456789." : "0123456789") == std::string::npos &&
      std::count(number.begin(), number.end(), '.') <= 1 && number != ".";
  if (!digits || number.size() > 18) {
    UsageError("RANK is a rank (1, 2, ...) or a percentile (50%, p99, p99.9), not \"" + text +
               "\"");
  }
  if (spec.percent) {
    spec.value = std::stod(number);
    if (spec.value > 100) UsageError("a percentile lies in 0..100, not " + number);
  } else {
    spec.rank = std::stoll(number);
  }
  return spec;
}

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

}  // namespace

std::vector<Bucket> KeyHistogram(const KeyLookup& lookup, int buckets, bool textKey) {
  std::vector<Bucket> result;
  const int64_t total = lookup.Entries();
  if (total == 0 || buckets < 1) return result;
  const std::string first = EntryAtRank(lookup, 1).key;
  const std::string last = EntryAtRank(lookup, total).key;
  const size_t length = static_cast<size_t>(lookup.keyLength);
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
    std::string bound = BoundaryKey(prefix, lo + step, length);
    if (textKey) {
      // A boundary people can read: the first two bytes after the shared prefix of the entry
      // at or after the point.
      const int64_t at = EntriesBefore(lookup, bound) + 1;
      if (at > total) break;
      bound = EntryAtRank(lookup, at).key.substr(0, offset + 2);
    }
    if (kestro::compare_entries(bound, 0, bounds.back(), 0, false) > 0) bounds.push_back(bound);
  }
  bounds.push_back(last);
  int64_t before = 0;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t upTo =
        i + 2 == bounds.size() ? total : std::max(before, EntriesBefore(lookup, bounds[i + 1]));
    result.push_back({bounds[i], bounds[i + 1], upTo - before});
    before = upTo;
  }
  if (result.empty()) result.push_back({first, last, total});
  return result;
}

}  // namespace kestro_cli
