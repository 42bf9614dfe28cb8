// The small interface every store under test implements, and the registry of the configured
// stores. A backend holds one store in a scratch directory of its own; each runs in a process of
// its own, so one store's memory and file cache cannot help or hurt another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "workload.h"

namespace bench {

enum class Phase { kLoad, kLookup, kScan, kKeyToRank, kRankToKey, kDelete };

class Backend {
 public:
  virtual ~Backend() = default;

  // Makes an empty store in dir (an existing, empty directory).
  virtual void Create(const std::string& dir) = 0;
  // Around the operations of one phase, inside its timing: a store that works in transactions
  // opens one here and commits it at the end.
  virtual void BeginPhase(Phase) {}
  virtual void EndPhase(Phase) {}
  // Brings the files up to date so that their sizes can be measured, outside any timing and
  // without forcing them to disk.
  virtual void Checkpoint() {}
  virtual void Close() = 0;

  // Each operation returns false when the store failed or gave an answer it should not have.
  virtual bool Add(const uint8_t* key, const uint8_t* record) = 0;
  // Finds the key and copies its record into record[0..99].
  virtual bool Lookup(const uint8_t* key, uint8_t* record) = 0;
  // An ordered scan of all keys: ScanFirst, then ScanNext until it delivers nullptr. The key
  // returned stays valid until the next call.
  virtual const uint8_t* ScanFirst() = 0;
  virtual const uint8_t* ScanNext() = 0;
  // Ranks count from 1. A store without ranks returns false from HasRanks and is not asked.
  virtual bool HasRanks() const { return true; }
  // True when a rank costs time proportional to the entries below it (a count, not a descent):
  // the harness then runs those phases for a bounded time, not for all N entries.
  virtual bool RanksAreLinear() const { return false; }
  virtual bool KeyToRank(const uint8_t* key, int64_t* rank) = 0;
  virtual bool RankToKey(int64_t rank, uint8_t* key) = 0;
  // Deletes the key and its record.
  virtual bool Remove(const uint8_t* key) = 0;
  // Entries in the store, outside any timing (the harness checks it after the load and the delete).
  virtual int64_t Count() = 0;
  // A figure worth printing beside the timings (KESTRO: the height of the tree), or -1.
  virtual int64_t TreeHeight() { return -1; }
};

// One line of the table: a store with one setting of its cache.
struct BackendLine {
  std::string name;         // as given to --backends and printed in the table
  std::string description;  // one line for --list
  bool isKestro;
  std::unique_ptr<Backend> (*make)();
};

// The stores compiled into this program, in the order of the table.
const std::vector<BackendLine>& Backends();
const BackendLine* FindBackend(const std::string& name);

// The bytes of page cache KESTRO holds with its default ring of ten buffers: the size the peers'
// "same bytes" lines are given.
int64_t KestroRingBytes();

// Reports a store that could not be set up or failed outside an operation, and ends the process.
[[noreturn]] void Fail(const std::string& backend, const std::string& what);

// Factories of the backend files.
// How a KESTRO line commits: a checkpoint every so many adds and deletes (0: none but the one
// after the load), with or without the rollback journal, records written through or behind.
struct KestroCommits {
  int64_t checkpointEvery = 0;
  bool journal = false;
  // Records written behind (KestroSetWriteBehind); a flush then ends the load and the delete, as
  // a commit ends each phase of LMDB.
  bool writeBehind = false;
};
// A page pool of so many buffers (KestroSetPagePoolSize), or of so many bytes with each buffer
// sized to its page (KestroSetPagePoolBytes).
struct KestroPool {
  int32_t buffers = 0;
  int64_t bytes = 0;
};
std::unique_ptr<Backend> MakeKestro(KestroPool pool, int64_t recordCacheBytes = 0,
                                    const KestroCommits& commits = {});
std::unique_ptr<Backend> MakeSqlite(int64_t cacheBytes);  // 0: SQLite's default cache
std::unique_ptr<Backend> MakeBdb(int64_t cacheBytes);     // 0: Berkeley DB's default cache
std::unique_ptr<Backend> MakeLmdb();
std::unique_ptr<Backend> MakeTkrzw();

}  // namespace bench
