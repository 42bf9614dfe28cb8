// Berkeley DB 5.3: one btree from key to record with DB_RECNUM, so that it keeps counts in its
// pages and converts between keys and ranks (record numbers) natively. No environment of the
// application's (a private cache), no transactions, no log; closed without a flush.
#include <db.h>

#include <cstring>

#include "backend.h"

namespace bench {
namespace {

// Runs the workload on a single Berkeley DB btree through one database handle, with no
// transactions. Adds, lookups and deletes go straight to the handle, while the scan and both rank
// conversions need cursor_, which is open only between BeginPhase and EndPhase of those three
// phases and is null otherwise. Set-up, closing and cursor errors in a scan end the process
// through Check; the other operations report a failure in their return value, so that the caller
// can judge it.
class BdbBackend : public Backend {
 public:
  explicit BdbBackend(int64_t cacheBytes) : cacheBytes_(cacheBytes) {}

  void Create(const std::string& dir) override {
    Check(db_create(&db_, nullptr, 0), "db_create");
    // Must come before open, which fixes the layout of the btree; without this flag the record
    // number calls on the cursor would be refused.
    Check(db_->set_flags(db_, DB_RECNUM), "set_flags(DB_RECNUM)");
    // The size goes in the bytes argument with the gigabytes at 0, so it has to fit in 32 bits.
    // Zero skips the call and leaves the library's default.
    if (cacheBytes_ > 0)
      Check(db_->set_cachesize(db_, 0, static_cast<uint32_t>(cacheBytes_), 1), "set_cachesize");
    const std::string path = dir + "/bench.db";
    Check(db_->open(db_, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644), "open");
  }

  void BeginPhase(Phase phase) override {
    if (phase == Phase::kScan || phase == Phase::kKeyToRank || phase == Phase::kRankToKey)
      Check(db_->cursor(db_, nullptr, &cursor_, 0), "cursor");
  }

  void EndPhase(Phase) override {
    // Phases that opened no cursor arrive here with a null one. An open cursor has to be closed
    // before the database handle is.
    if (cursor_ != nullptr) Check(cursor_->close(cursor_), "cursor close");
    cursor_ = nullptr;
  }

  void Checkpoint() override { Check(db_->sync(db_, 0), "sync"); }

  void Close() override { Check(db_->close(db_, DB_NOSYNC), "close"); }

  bool Add(const uint8_t* key, const uint8_t* record) override {
    DBT k = Bytes(key, kKeyLength);
    DBT v = Bytes(record, kRecordLength);
    // DB_NOOVERWRITE turns a key that is already there into an error, hence false, instead of
    // replacing its record.
    return db_->put(db_, nullptr, &k, &v, DB_NOOVERWRITE) == 0;
  }

  bool Lookup(const uint8_t* key, uint8_t* record) override {
    DBT k = Bytes(key, kKeyLength);
    DBT v = Buffer(record, kRecordLength);
    return db_->get(db_, nullptr, &k, &v, 0) == 0 && v.size == kRecordLength;
  }

  const uint8_t* ScanFirst() override { return Step(DB_FIRST); }
  const uint8_t* ScanNext() override { return Step(DB_NEXT); }

  bool KeyToRank(const uint8_t* key, int64_t* rank) override {
    DBT k = Bytes(key, kKeyLength);
    DBT v = {};
    // The first call places the cursor on exactly this key; the second asks for the number of that
    // position and delivers it in the data item, not in the key.
    if (cursor_->get(cursor_, &k, &v, DB_SET) != 0) return false;
    db_recno_t recno = 0;
    DBT r = Buffer(&recno, sizeof recno);
    DBT unused = {};
    if (cursor_->get(cursor_, &unused, &r, DB_GET_RECNO) != 0) return false;
    *rank = recno;
    return true;
  }

  bool RankToKey(int64_t rank, uint8_t* key) override {
    db_recno_t recno = static_cast<db_recno_t>(rank);
    // DB_SET_RECNO reads the record number from the key and returns the key in its place.
    DBT k = Bytes(&recno, sizeof recno);
    DBT v = {};
    if (cursor_->get(cursor_, &k, &v, DB_SET_RECNO) != 0 || k.size != kKeyLength) return false;
    // The key lies in memory of the library that the next cursor call may reuse, so it is copied
    // out.
    std::memcpy(key, k.data, kKeyLength);
    return true;
  }

  bool Remove(const uint8_t* key) override {
    DBT k = Bytes(key, kKeyLength);
    return db_->del(db_, nullptr, &k, 0) == 0;
  }

  int64_t Count() override {
    DB_BTREE_STAT* stat = nullptr;
    // The library allocates the statistics and the caller has to free them.
    if (db_->stat(db_, nullptr, &stat, 0) != 0) return -1;
    const int64_t n = stat->bt_nkeys;
    free(stat);
    return n;
  }

 private:
  static DBT Bytes(const void* data, uint32_t size) {
    DBT t = {};
    t.data = const_cast<void*>(data);
    t.size = size;
    return t;
  }

  static DBT Buffer(void* data, uint32_t size) {
    DBT t = {};
    t.data = data;
    t.ulen = size;
    // The library writes into the caller's memory, at most ulen bytes, and sets size to the length
    // of the item; a longer item makes the call fail.
    t.flags = DB_DBT_USERMEM;
    return t;
  }

  // Moves the cursor and returns a pointer into the library's memory, good until the next cursor
  // call. The end of the keys gives nullptr, as does a key of another length.
  const uint8_t* Step(uint32_t flag) {
    DBT k = {};
    DBT v = {};
    const int rc = cursor_->get(cursor_, &k, &v, flag);
    if (rc == DB_NOTFOUND) return nullptr;
    if (rc != 0) Check(rc, "cursor get");
    return k.size == kKeyLength ? static_cast<const uint8_t*>(k.data) : nullptr;
  }

  static void Check(int rc, const char* what) {
    if (rc != 0) Fail("bdb", std::string(what) + ": " + db_strerror(rc));
  }

  int64_t cacheBytes_;
  DB* db_ = nullptr;
  DBC* cursor_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> MakeBdb(int64_t cacheBytes) {
  return std::make_unique<BdbBackend>(cacheBytes);
}

}  // namespace bench
