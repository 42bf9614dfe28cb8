// LMDB: one database from key to record in a memory-mapped file, written without syncs
// (MDB_NOSYNC), one transaction per phase, except that the deletes are committed every million:
// one transaction of millions of deletes runs out of room for its dirty and freed pages (while
// batches of the load would leave the file copies of the whole tree). It has no ranks.
#include <lmdb.h>

#include <cstring>

#include "backend.h"

namespace bench {
namespace {

constexpr int kBatch = 1000000;

class LmdbBackend : public Backend {
 public:
  void Create(const std::string& dir) override {
    Check(mdb_env_create(&env_), "mdb_env_create");
    Check(mdb_env_set_mapsize(env_, size_t{1} << 40), "mdb_env_set_mapsize");  // address space only
    Check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "mdb_env_open");
    Begin(0);
    Check(mdb_dbi_open(txn_, nullptr, 0, &dbi_), "mdb_dbi_open");
    Commit();
  }

  void BeginPhase(Phase phase) override {
    const bool writes = phase == Phase::kLoad || phase == Phase::kDelete;
    Begin(writes ? 0 : MDB_RDONLY);
    batched_ = phase == Phase::kDelete;
    if (phase == Phase::kScan) Check(mdb_cursor_open(txn_, dbi_, &cursor_), "mdb_cursor_open");
  }

  void EndPhase(Phase) override {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
    cursor_ = nullptr;
    Commit();
  }

  void Close() override { mdb_env_close(env_); }

  bool Add(const uint8_t* key, const uint8_t* record) override {
    MDB_val k = Val(key, kKeyLength);
    MDB_val v = Val(record, kRecordLength);
    return Changed(mdb_put(txn_, dbi_, &k, &v, MDB_NOOVERWRITE), MDB_KEYEXIST, "mdb_put");
  }

  bool Lookup(const uint8_t* key, uint8_t* record) override {
    MDB_val k = Val(key, kKeyLength);
    MDB_val v;
    if (mdb_get(txn_, dbi_, &k, &v) != 0 || v.mv_size != kRecordLength) return false;
    std::memcpy(record, v.mv_data, kRecordLength);
    return true;
  }

  const uint8_t* ScanFirst() override { return Step(MDB_FIRST); }
  const uint8_t* ScanNext() override { return Step(MDB_NEXT); }

  bool HasRanks() const override { return false; }
  bool KeyToRank(const uint8_t*, int64_t*) override { return false; }
  bool RankToKey(int64_t, uint8_t*) override { return false; }

  bool Remove(const uint8_t* key) override {
    MDB_val k = Val(key, kKeyLength);
    return Changed(mdb_del(txn_, dbi_, &k, nullptr), MDB_NOTFOUND, "mdb_del");
  }

  int64_t Count() override {
    MDB_stat stat;
    Begin(MDB_RDONLY);
    Check(mdb_stat(txn_, dbi_, &stat), "mdb_stat");
    Commit();
    return static_cast<int64_t>(stat.ms_entries);
  }

 private:
  static MDB_val Val(const void* data, size_t size) {
    return MDB_val{size, const_cast<void*>(data)};
  }

  void Begin(unsigned flags) { Check(mdb_txn_begin(env_, nullptr, flags, &txn_), "mdb_txn_begin"); }

  void Commit() {
    Check(mdb_txn_commit(txn_), "mdb_txn_commit");
    txn_ = nullptr;
  }

  // The outcome of one change: true when it was made; false for the answer that means the key was
  // (put) or was not (delete) there; any other failure ends the run. In a batched phase every
  // kBatch changes the transaction is committed and a new one begun.
  bool Changed(int rc, int refused, const char* what) {
    if (rc == refused) return false;
    Check(rc, what);
    if (batched_ && ++changes_ % kBatch == 0) {
      Commit();
      Begin(0);
    }
    return true;
  }

  const uint8_t* Step(MDB_cursor_op op) {
    MDB_val k, v;
    const int rc = mdb_cursor_get(cursor_, &k, &v, op);
    if (rc == MDB_NOTFOUND) return nullptr;
    Check(rc, "mdb_cursor_get");
    return k.mv_size == kKeyLength ? static_cast<const uint8_t*>(k.mv_data) : nullptr;
  }

  static void Check(int rc, const char* what) {
    if (rc != 0) Fail("lmdb", std::string(what) + ": " + mdb_strerror(rc));
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_cursor* cursor_ = nullptr;
  bool batched_ = false;
  int64_t changes_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeLmdb() { return std::make_unique<LmdbBackend>(); }

}  // namespace bench
