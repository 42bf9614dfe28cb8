// SQLite 3 as a new user would set it up for the workload: a table keyed by the key (a rowid table
// with its unique index), journal and syncs off, one transaction per phase. Ranks are counts over
// the index, so they cost time in proportion to the rank.
#include <sqlite3.h>

#include <cstring>

#include "backend.h"

namespace bench {
namespace {

// Runs the workload as SQL on one table, through statements that are prepared once in Create and
// used again for every operation. An operation binds its values, steps its statement, takes what
// it needs from the row and resets the statement, in that order, because the reset makes the row's
// data invalid. The scan is the exception: its statement stays active from one call to the next
// until EndPhase or a new ScanFirst resets it. Each phase is one transaction, and errors in
// set-up, transaction control or the scan end the process through Die.
class SqliteBackend : public Backend {
 public:
  explicit SqliteBackend(int64_t cacheBytes) : cacheBytes_(cacheBytes) {}

  void Create(const std::string& dir) override {
    if (sqlite3_open((dir + "/bench.db").c_str(), &db_) != SQLITE_OK) Die("sqlite3_open");
    // Set before the first BEGIN, since SQLite does not change these settings inside a
    // transaction. Without a journal there is no rolling back.
    Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    // A negative cache_size is a size in KiB, a positive one a number of pages: 2097152 bytes
    // become -2048.
    if (cacheBytes_ > 0) Exec("PRAGMA cache_size=-" + std::to_string(cacheBytes_ / 1024) + ";");
    Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB NOT NULL);");
    insert_ = Prepare("INSERT INTO t(k, v) VALUES (?, ?)");
    find_ = Prepare("SELECT v FROM t WHERE k = ?");
    scan_ = Prepare("SELECT k FROM t ORDER BY k");
    rank_ = Prepare("SELECT count(*) FROM t WHERE k < ?");
    atRank_ = Prepare("SELECT k FROM t ORDER BY k LIMIT 1 OFFSET ?");
    delete_ = Prepare("DELETE FROM t WHERE k = ?");
    count_ = Prepare("SELECT count(*) FROM t");
  }

  void BeginPhase(Phase) override { Exec("BEGIN;"); }
  void EndPhase(Phase) override {
    // A scan stopped before its last row would otherwise still be reading when the transaction is
    // committed.
    sqlite3_reset(scan_);
    Exec("COMMIT;");
  }

  void Close() override {
    // sqlite3_close refuses a connection that still has prepared statements, so they go first;
    // finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {insert_, find_, scan_, rank_, atRank_, delete_, count_})
      sqlite3_finalize(s);
    if (sqlite3_close(db_) != SQLITE_OK) Die("sqlite3_close");
  }

  bool Add(const uint8_t* key, const uint8_t* record) override {
    // SQLITE_STATIC binds the caller's bytes without a copy. They need to last only until the step
    // below, as the next call binds anew before it steps.
    sqlite3_bind_blob(insert_, 1, key, kKeyLength, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, record, kRecordLength, SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    // A key already in the table breaks the primary key, so the step ends in an error and the
    // answer is false.
    return rc == SQLITE_DONE;
  }

  bool Lookup(const uint8_t* key, uint8_t* record) override {
    sqlite3_bind_blob(find_, 1, key, kKeyLength, SQLITE_STATIC);
    bool ok = sqlite3_step(find_) == SQLITE_ROW && sqlite3_column_bytes(find_, 0) == kRecordLength;
    // Copied before the reset, after which the column pointer is no longer valid.
    if (ok) std::memcpy(record, sqlite3_column_blob(find_, 0), kRecordLength);
    sqlite3_reset(find_);
    return ok;
  }

  const uint8_t* ScanFirst() override {
    sqlite3_reset(scan_);
    return ScanNext();
  }

  const uint8_t* ScanNext() override {
    const int rc = sqlite3_step(scan_);
    if (rc == SQLITE_DONE) return nullptr;
    if (rc != SQLITE_ROW) Die("scan");
    if (sqlite3_column_bytes(scan_, 0) != kKeyLength) return nullptr;
    // The bytes belong to the statement and last until its next step or reset, which is as long as
    // the interface promises.
    return static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0));
  }

  bool RanksAreLinear() const override { return true; }

  bool KeyToRank(const uint8_t* key, int64_t* rank) override {
    sqlite3_bind_blob(rank_, 1, key, kKeyLength, SQLITE_STATIC);
    const bool ok = sqlite3_step(rank_) == SQLITE_ROW;
    // The rank is the number of smaller keys plus one: the smallest key has 0 below it and gets
    // rank 1.
    if (ok) *rank = sqlite3_column_int64(rank_, 0) + 1;
    sqlite3_reset(rank_);
    return ok;
  }

  bool RankToKey(int64_t rank, uint8_t* key) override {
    // Ranks start at 1 and offsets at 0, so rank 5 skips 4 keys. A rank beyond the last key yields
    // no row, and the answer is false.
    sqlite3_bind_int64(atRank_, 1, rank - 1);
    const bool ok =
        sqlite3_step(atRank_) == SQLITE_ROW && sqlite3_column_bytes(atRank_, 0) == kKeyLength;
    if (ok) std::memcpy(key, sqlite3_column_blob(atRank_, 0), kKeyLength);
    sqlite3_reset(atRank_);
    return ok;
  }

  bool Remove(const uint8_t* key) override {
    sqlite3_bind_blob(delete_, 1, key, kKeyLength, SQLITE_STATIC);
    // A DELETE that matches nothing also ends in SQLITE_DONE; only the count of changed rows shows
    // that the key was there.
    const bool ok = sqlite3_step(delete_) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    sqlite3_reset(delete_);
    return ok;
  }

  int64_t Count() override {
    int64_t n = -1;
    if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    return n;
  }

 private:
  void Exec(const std::string& sql) {
    // The SQL text itself serves as the description in the error message.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql);
  }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) Die(sql);
    return statement;
  }

  [[noreturn]] void Die(const std::string& what) {
    Fail("sqlite", what + ": " + sqlite3_errmsg(db_));
  }

  int64_t cacheBytes_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* rank_ = nullptr;
  sqlite3_stmt* atRank_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> MakeSqlite(int64_t cacheBytes) {
  return std::make_unique<SqliteBackend>(cacheBytes);
}

}  // namespace bench
