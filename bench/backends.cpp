// The lines of the table: every store with the cache settings it is compared at.
#include <cstdio>
#include <cstdlib>

#include "backend.h"

namespace bench {

namespace {
// Builds the registry that turns a name from the command line into a store with fixed cache
// settings. A line holds a factory rather than a store, so listing or checking names opens
// nothing, and a backend comes into being only when its make function is called. The file also
// holds the common exit for stores that cannot go on.
constexpr int64_t kMiB = 1 << 20;
}  // namespace

[[noreturn]] void Fail(const std::string& backend, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", backend.c_str(), what.c_str());
  // Exits without unwinding the stack, so the backend's destructor and Close do not run. The
  // parent process sees the nonzero status and marks the result as failed.
  std::exit(1);
}

const std::vector<BackendLine>& Backends() {
  // Built once, at the first call, and constant afterwards, so pointers to its lines stay valid
  // while the program runs.
  static const std::vector<BackendLine> lines = {
      {"kestro-10", "KESTRO, the default ring of 10 page buffers (39 KiB)", true,
       [] {
         // The pair is buffers, then bytes. With bytes at 0 the pool is set by its number of
         // buffers; any positive byte count takes precedence over it.
         return MakeKestro({10, 0});
       }},
      {"kestro-2M", "KESTRO, a page pool of 2 MiB (in bytes: buffers sized to their pages)", true,
       [] {
         return MakeKestro({0, 2 * kMiB});
       }},
      {"kestro-64M", "KESTRO, a page pool of 64 MiB (in bytes: buffers sized to their pages)", true,
       [] {
         return MakeKestro({0, 64 * kMiB});
       }},
      {"kestro-64M-cp", "KESTRO, a page pool of 64 MiB, a checkpoint every 50,000 adds and deletes",
       true,
       [] {
         // No record cache, then a checkpoint interval of 50,000 without the journal; writing
         // behind keeps its default, off.
         return MakeKestro({0, 64 * kMiB}, 0, {50000, false});
       }},
      {"kestro-64M-journal",
       "KESTRO, a page pool of 64 MiB, a checkpoint every 50,000 adds and deletes, the rollback "
       "journal",
       true,
       [] {
         return MakeKestro({0, 64 * kMiB}, 0, {50000, true});
       }},
      {"kestro-256M",
       "KESTRO, 256 MiB: a page pool of 128 MiB and a record cache of 128 MiB (the whole index "
       "and all records at N = 10^6)",
       true,
       [] {
         return MakeKestro({0, 128 * kMiB}, 128 * kMiB);
       }},
      {"kestro-256M-wb",
       "KESTRO, 256 MiB as kestro-256M, records written behind (KestroSetWriteBehind), a flush "
       "at the end of the load and of the delete",
       true,
       [] {
         // Interval 0 means no checkpoints between changes; the flush comes from EndPhase, which
         // acts only when records are written behind.
         return MakeKestro({0, 128 * kMiB}, 128 * kMiB, {0, false, true});
       }},
      {"sqlite-39K", "SQLite, a page cache of KESTRO's ring bytes", false,
       [] { return MakeSqlite(KestroRingBytes()); }},
      {"sqlite", "SQLite, its default page cache (2 MiB)", false, [] { return MakeSqlite(0); }},
      {"bdb-39K", "Berkeley DB btree with DB_RECNUM, a cache of KESTRO's ring bytes", false,
       [] { return MakeBdb(KestroRingBytes()); }},
      {"bdb", "Berkeley DB btree with DB_RECNUM, its default cache (264 KiB)", false,
       [] { return MakeBdb(0); }},
      {"lmdb", "LMDB, the file mapped whole", false, [] { return MakeLmdb(); }},
      {"tkrzw", "tkrzw, keys in a TreeDBM, records in a HashDBM, default tuning", false,
       [] { return MakeTkrzw(); }},
  };
  return lines;
}

const BackendLine* FindBackend(const std::string& name) {
  // The name has to match exactly, including case; an unknown one gives nullptr, which the option
  // parser uses to reject it.
  for (const BackendLine& line : Backends())
    if (line.name == name) return &line;
  return nullptr;
}

}  // namespace bench
