// The tool-wide settings and the size syntax of --cache and --record-cache.
#include "base/settings.h"

#include <cctype>
#include <iostream>
#include <limits>

#include "base/errors.h"
#include "base/figures.h"
#include "kestro.hpp"

namespace kestro_cli {

ToolSettings& Settings() {
  static ToolSettings settings;
  return settings;
}

namespace {

// A stream that drops what is written to it.
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(nullptr) {}
};

}  // namespace

std::ostream& Summary() {
  static NullStream none;
  return Settings().quiet ? static_cast<std::ostream&>(none) : std::cout;
}

std::ostream& Note() {
  static NullStream none;
  return Settings().quiet ? static_cast<std::ostream&>(none) : std::cerr;
}

PoolFigures CurrentPoolFigures() {
  const KestroPoolCounters counters = kestro::pool_counters();
  PoolFigures pool;
  pool.buffers = kestro::page_pool_size();
  // A pool given in bytes reports them; one given in buffers, what its buffers take.
  pool.bytes = kestro::page_pool_bytes();
  if (pool.bytes == 0) pool.bytes = int64_t{pool.buffers} * kestro::page_buffer_bytes();
  pool.hits = counters.hits;
  pool.misses = counters.misses;
  pool.writeBacks = counters.writeBacks;
  return pool;
}

std::string PoolCountersLine(const PoolFigures& pool) {
  return "page pool: " + Grouped(pool.buffers) + " buffers (" + Grouped(pool.bytes >> 10) +
         " KiB); " + Grouped(pool.hits) + " hits, " + Grouped(pool.misses) + " misses, " +
         Grouped(pool.writeBacks) + " write-backs";
}

std::string RecordCacheLine() {
  const int64_t bytes = kestro::record_cache_size();
  if (bytes == 0 && !Settings().writeBehind) return {};
  return "record cache: " + Grouped(bytes >> 10) + " KiB, write-behind " +
         (Settings().writeBehind ? "on" : "off");
}

int64_t ParseSize(const std::string& text, const std::string& option) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const std::string unit = text.substr(digits);
  int shift = -1;
  if (unit.empty() || unit == "B" || unit == "b") shift = 0;
  if (unit == "K" || unit == "k" || unit == "KiB" || unit == "KB") shift = 10;
  if (unit == "M" || unit == "m" || unit == "MiB" || unit == "MB") shift = 20;
  if (unit == "G" || unit == "g" || unit == "GiB" || unit == "GB") shift = 30;
  if (digits == 0 || digits > 12 || shift < 0) {
    UsageError(option + " takes a size such as 64M, 512K or 2G, not \"" + text + "\"");
  }
  const int64_t count = std::stoll(text.substr(0, digits));
  // Twelve digits of gigabytes pass int64_t: refused here, not wrapped into a size never asked for.
  if (count > (std::numeric_limits<int64_t>::max() >> shift))
    UsageError(option + ": " + text + " is more than any machine's memory");
  return count << shift;
}

}  // namespace kestro_cli
