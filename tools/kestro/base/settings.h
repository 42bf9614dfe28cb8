// The options that every command takes (--quiet, --cache, --record-cache, --write-behind, --wait),
// in one place: main sets them while parsing, and the access floor and the commands read them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kestro_cli {

constexpr int64_t kDefaultCacheBytes = int64_t{64} << 20;
constexpr int64_t kDefaultSortBytes = int64_t{256} << 20;
// The record cache that --write-behind takes when --record-cache does not size it: written back
// in runs as it fills, it gains as much as a larger one for a load, whose records are new.
constexpr int64_t kWriteBehindCacheBytes = int64_t{4} << 20;

struct ToolSettings {
  bool quiet = false;                       // no summary lines, no progress, no notes
  int64_t cacheBytes = kDefaultCacheBytes;  // the library's page pool, given in bytes
  double waitSeconds = 0;                   // how long a writer waits for files in use
  int64_t sortBytes = kDefaultSortBytes;    // the sort of an index build, all keys together
  bool poolStats = false;                   // print the pool's counters at the end
  int64_t recordCacheBytes = -1;            // the library's record cache; -1: not given
  bool writeBehind = false;                 // writing commands hold record writes in that cache
};

ToolSettings& Settings();

// Where summary lines and notes go: stdout, or nowhere with --quiet.
std::ostream& Summary();
// Notes on stderr ("kestro: in.csv: ignoring column ..."), or nowhere with --quiet.
std::ostream& Note();

// The library's page pool as it stands: its size and the counters of this run.
struct PoolFigures {
  int32_t buffers = 0;
  int64_t bytes = 0;
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t writeBacks = 0;
};
PoolFigures CurrentPoolFigures();

// "page pool: 39,365 buffers (65,536 KiB); 10 hits, 3 misses, 0 write-backs".
std::string PoolCountersLine(const PoolFigures& pool = CurrentPoolFigures());

// "record cache: 4,096 KiB, write-behind on": the record cache the library holds and whether the
// writing commands write behind; empty when neither was asked for, so that the output of a run
// without them stays as it was.
std::string RecordCacheLine();

// "64M", "512k", "2G", "1048576" (bytes; K, M and G are powers of 1024); a usage error otherwise.
int64_t ParseSize(const std::string& text, const std::string& option);

}  // namespace kestro_cli
