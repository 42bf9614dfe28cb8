// One workload on three stores: load N records of 64 bytes with a unique 8-byte id key and a
// 20-byte name key with duplicates, then look ids up, ask for the rank of a name, and scan names
// in order. KESTRO keeps its ten page buffers; SQLite runs with its journal and syncs off, so
// neither pays for durability; std::map is the in-memory floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestro.h"

namespace {

// Times loading, finding by id, ranking and scanning by name on KESTRO and SQLite, and loading
// alone on std::map. Each benchmark makes its rows from the same fixed seed, so the stores hold
// the same data. A store object loads everything in its constructor, into a scratch directory of
// its own that its destructor removes. The load benchmarks therefore time the object's whole life,
// while the others build one store before the timed loop.
constexpr int kRecordLength = 64;
constexpr int kNameLength = 20;

struct Row {
  uint64_t id;
  char name[kNameLength];
};

// Names are drawn from 12 * 50000 = 600000 combinations, so a load of 100000 rows is bound to
// repeat some in practice, while the 64-bit ids are as good as unique.
std::vector<Row> MakeRows(int n) {
  static const char* const kNames[] = {"ADAMS",  "BAKER",  "CLARK", "DAVIS", "EVANS", "FISHER",
                                       "GARCIA", "HARRIS", "JONES", "KING",  "LEWIS", "MILLER"};
  std::mt19937_64 random(42);
  std::vector<Row> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i].id = random();
    // The longest name has 6 letters and 5 digits, so it fits with its terminating zero.
    // "ADAMS00042" fills 10 bytes, the zero one more, and 9 spaces remain; the field must be
    // handled by its fixed length, not as a C string.
    std::memset(rows[i].name, ' ', kNameLength);
    std::snprintf(rows[i].name, kNameLength, "%s%05d", kNames[random() % 12],
                  static_cast<int>(random() % 50000));
  }
  return rows;
}

std::string ScratchDir() {
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/kestro-bench-XXXXXX";
  return mkdtemp(pattern);
}

void IdKey(uint64_t id, unsigned char* key) {  // big-endian, so byte order is numeric order
  key[0] = 8;
  // Id 258 gives the bytes 8, 0, 0, 0, 0, 0, 0, 1, 2: the length, then the most significant byte
  // first.
  for (int b = 0; b < 8; ++b) key[1 + b] = static_cast<unsigned char>(id >> (56 - 8 * b));
}

void NameKey(const Row& row, unsigned char* key) {
  key[0] = kNameLength;
  std::memcpy(key + 1, row.name, kNameLength);
}

// A KESTRO file block with the rows loaded; closed and disposed of with the object.
class KestroStore {
 public:
  explicit KestroStore(const std::vector<Row>& rows) : dir_(ScratchDir()) {
    // Names and paths go to KESTRO with a length byte in front and no terminator; the 24-character
    // scratch path starts with the byte 24.
    std::vector<unsigned char> path(1 + dir_.size());
    path[0] = static_cast<unsigned char>(dir_.size());
    std::memcpy(path.data() + 1, dir_.data(), dir_.size());
    const unsigned char name[] = {5, 'B', 'E', 'N', 'C', 'H'};
    // The leading 4 counts the bytes after it, two per index: key length, then whether duplicates
    // are allowed. Index 1 is the 8-byte id, unique; index 2 is the name, with duplicates.
    const unsigned char keys[] = {4, 8, 0, kNameLength, 1};
    BTNEWTASK(&task_, path.data(), 0);
    BTNEWFILEBLOCK(&fb_, task_, name, kRecordLength, 2, keys);
    BTCREATEFILEBLOCK(fb_);
    BTOPENFILEBLOCK(fb_);
    unsigned char record[kRecordLength] = {};
    unsigned char key[51];
    for (const Row& row : rows) {
      // Only the leading bytes change from row to row; the rest of the record stays zero.
      std::memcpy(record, &row, sizeof row);
      int32_t n = 0;
      // BTADDREC sets n to the number of the new record, which both keys then carry, so the record
      // has to be added first.
      BTADDREC(fb_, &n, record);
      IdKey(row.id, key);
      BTADDKEY(fb_, 1, n, key);
      NameKey(row, key);
      BTADDKEY(fb_, 2, n, key);
    }
    if (!BTOK()) std::abort();
  }
  ~KestroStore() {
    // The task is disposed of before its files are deleted.
    BTDISPOSETASK(&task_);
    std::system(("rm -rf " + dir_).c_str());
  }
  FileBlockHandle fb() const { return fb_; }

 private:
  std::string dir_;
  TaskHandle task_ = nullptr;
  FileBlockHandle fb_ = nullptr;
};

// The same rows in SQLite, with an index on the name.
class SqliteStore {
 public:
  explicit SqliteStore(const std::vector<Row>& rows) : dir_(ScratchDir()) {
    sqlite3_open((dir_ + "/bench.db").c_str(), &db_);
    Exec(
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, body BLOB);"
        "CREATE INDEX t_name ON t(name); BEGIN;");
    // The body brings the payload to the record size: 8 + 20 + 36 = 64 bytes.
    sqlite3_stmt* insert = Prepare("INSERT INTO t VALUES (?, ?, zeroblob(36))");
    for (const Row& row : rows) {
      // SQLite integers are signed, so ids from 2^63 up become negative; the mapping is one to one
      // and keeps them distinct.
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(row.id));
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so rows must stay alive
      // and unchanged while bound.
      sqlite3_bind_text(insert, 2, row.name, kNameLength, SQLITE_STATIC);
      sqlite3_step(insert);
      // A statement that has been stepped must be reset before it can be bound again.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT;");
  }
  ~SqliteStore() {
    // sqlite3_close refuses while statements are open, so whoever calls Prepare must finalize the
    // result before the store goes away.
    sqlite3_close(db_);
    std::system(("rm -rf " + dir_).c_str());
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    return statement;
  }

 private:
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  std::string dir_;
  sqlite3* db_ = nullptr;
};

void BM_Load_Kestro(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  // Creating and removing the scratch directory falls within the measured time.
  for (auto _ : state) KestroStore store(rows);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load_Sqlite(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  for (auto _ : state) SqliteStore store(rows);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load_StdMap(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::map<uint64_t, Row> byId;
    std::multimap<std::string, uint64_t> byName;
    for (const Row& row : rows) {
      byId.emplace(row.id, row);
      // The explicit length keeps the bytes after the terminating zero in the key.
      byName.emplace(std::string(row.name, kNameLength), row.id);
    }
    benchmark::DoNotOptimize(byName.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Find_Kestro(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  KestroStore store(rows);
  unsigned char key[51];
  size_t i = 0;
  for (auto _ : state) {
    // The lookups follow the order of loading, which is random in id, and start over after the
    // last row.
    IdKey(rows[i++ % rows.size()].id, key);
    int32_t n = 0;
    BTFINDKEY(store.fb(), 1, &n, key);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Find_Sqlite(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  SqliteStore store(rows);
  sqlite3_stmt* find = store.Prepare("SELECT name FROM t WHERE id = ?");
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(find, 1, static_cast<int64_t>(rows[i++ % rows.size()].id));
    benchmark::DoNotOptimize(sqlite3_step(find));
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  state.SetItemsProcessed(state.iterations());
}

// The rank of a name: one descent in KESTRO, an index count in SQLite.
void BM_Rank_Kestro(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  KestroStore store(rows);
  unsigned char key[51];
  size_t i = 0;
  for (auto _ : state) {
    NameKey(rows[i++ % rows.size()], key);
    int32_t rank = 0;
    BTKEYTORANK(store.fb(), 2, 0, key, &rank);
    benchmark::DoNotOptimize(rank);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Rank_Sqlite(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  SqliteStore store(rows);
  // Counts the strictly smaller names, so the work grows with the position of the name.
  sqlite3_stmt* rank = store.Prepare("SELECT count(*) FROM t WHERE name < ?");
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_text(rank, 1, rows[i++ % rows.size()].name, kNameLength, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(rank));
    sqlite3_reset(rank);
  }
  sqlite3_finalize(rank);
  state.SetItemsProcessed(state.iterations());
}

void BM_Scan_Kestro(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  KestroStore store(rows);
  unsigned char key[51] = {};
  for (auto _ : state) {
    int32_t n = 0;
    int64_t seen = 0;
    // Clears the index's current position, so that each iteration scans from the first name. BTOK
    // reports on the BTNEXTKEY just made and ends the loop when no key follows.
    BTCLEARKEY(store.fb(), 2);
    for (BTNEXTKEY(store.fb(), 2, &n, key); BTOK(); BTNEXTKEY(store.fb(), 2, &n, key)) ++seen;
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Scan_Sqlite(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  SqliteStore store(rows);
  // The name index supplies the order, and it holds the ids too, so no sort is needed.
  sqlite3_stmt* scan = store.Prepare("SELECT id FROM t ORDER BY name");
  for (auto _ : state) {
    int64_t seen = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) ++seen;
    sqlite3_reset(scan);
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_finalize(scan);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each benchmark receives this as state.range(0).
constexpr int kRows = 100000;
BENCHMARK(BM_Load_Kestro)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Sqlite)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_StdMap)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_Kestro)->Arg(kRows);
BENCHMARK(BM_Find_Sqlite)->Arg(kRows);
BENCHMARK(BM_Rank_Kestro)->Arg(kRows);
BENCHMARK(BM_Rank_Sqlite)->Arg(kRows);
BENCHMARK(BM_Scan_Kestro)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Sqlite)->Arg(kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
