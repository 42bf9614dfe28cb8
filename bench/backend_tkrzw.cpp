// tkrzw: records in a HashDBM under a record number, the key in a TreeDBM that maps it to that
// number (the same split as KESTRO's data and index files), default tuning, never synchronised.
// It has no ranks.
#include <tkrzw_dbm_hash.h>
#include <tkrzw_dbm_tree.h>

#include <cstring>

#include "backend.h"

namespace bench {
namespace {

// Spreads each entry over two databases: the tree maps the key to an 8-byte record number, and the
// hash maps that number to the record. A lookup or a delete therefore goes through the tree first
// and carries the number it finds to the hash, whereas a scan reads the tree alone. The strings
// id_, value_ and key_ are buffers shared by successive calls, so their contents last only until
// the next call that fills them.
class TkrzwBackend : public Backend {
 public:
  void Create(const std::string& dir) override {
    Check(keys_.Open(dir + "/keys.tkt", true, tkrzw::File::OPEN_TRUNCATE), "TreeDBM open");
    Check(records_.Open(dir + "/records.tkh", true, tkrzw::File::OPEN_TRUNCATE), "HashDBM open");
  }

  void BeginPhase(Phase phase) override {
    if (phase == Phase::kScan) cursor_ = keys_.MakeIterator();
  }
  // Does nothing after a phase that made no iterator.
  void EndPhase(Phase) override { cursor_.reset(); }

  void Checkpoint() override {
    // The argument false asks for no forced write to the device.
    Check(keys_.Synchronize(false), "TreeDBM synchronize");
    Check(records_.Synchronize(false), "HashDBM synchronize");
  }

  void Close() override {
    Check(keys_.Close(), "TreeDBM close");
    Check(records_.Close(), "HashDBM close");
  }

  bool Add(const uint8_t* key, const uint8_t* record) override {
    // Numbers start at 1 and are not used again, not even after a delete or a failed add.
    const uint64_t n = ++lastRecord_;
    // The record goes in first, so a key is stored only once its number leads to a record. The
    // last argument, false, refuses to overwrite an existing entry.
    return records_.Set(Bytes(&n, sizeof n), Bytes(record, kRecordLength), false).IsOK() &&
           keys_.Set(Bytes(key, kKeyLength), Bytes(&n, sizeof n), false).IsOK();
  }

  bool Lookup(const uint8_t* key, uint8_t* record) override {
    if (!keys_.Get(Bytes(key, kKeyLength), &id_).IsOK() || id_.size() != sizeof(uint64_t))
      return false;
    // id_ holds the raw bytes of the number just as Add stored them, so it serves directly as the
    // key here.
    if (!records_.Get(id_, &value_).IsOK() || value_.size() != kRecordLength) return false;
    std::memcpy(record, value_.data(), kRecordLength);
    return true;
  }

  const uint8_t* ScanFirst() override {
    Check(cursor_->First(), "iterator first");
    return Current();
  }

  const uint8_t* ScanNext() override {
    // Stepping past the last key succeeds and leaves the iterator on no record; Current then
    // reports the end.
    Check(cursor_->Next(), "iterator next");
    return Current();
  }

  bool HasRanks() const override { return false; }
  bool KeyToRank(const uint8_t*, int64_t*) override { return false; }
  bool RankToKey(int64_t, uint8_t*) override { return false; }

  bool Remove(const uint8_t* key) override {
    const auto k = Bytes(key, kKeyLength);
    // The number has to be read before the key is removed, since nothing else leads to the record.
    // The chain stops at the first step that fails.
    return keys_.Get(k, &id_).IsOK() && keys_.Remove(k).IsOK() && records_.Remove(id_).IsOK();
  }

  int64_t Count() override {
    const int64_t keys = keys_.CountSimple();
    // Both databases should hold one item per entry; 1000 keys with 999 records would give -1.
    return keys == records_.CountSimple() ? keys : -1;
  }

 private:
  static std::string_view Bytes(const void* data, size_t size) {
    return std::string_view(static_cast<const char*>(data), size);
  }

  // Get copies the key into key_, and the pointer returned is into that string, so the next scan
  // step overwrites it.
  const uint8_t* Current() {
    const tkrzw::Status status = cursor_->Get(&key_);
    if (status == tkrzw::Status::NOT_FOUND_ERROR) return nullptr;
    Check(status, "iterator get");
    return key_.size() == kKeyLength ? reinterpret_cast<const uint8_t*>(key_.data()) : nullptr;
  }

  static void Check(const tkrzw::Status& status, const char* what) {
    if (!status.IsOK()) Fail("tkrzw", std::string(what) + ": " + tkrzw::ToString(status));
  }

  tkrzw::TreeDBM keys_;
  tkrzw::HashDBM records_;
  std::unique_ptr<tkrzw::DBM::Iterator> cursor_;
  uint64_t lastRecord_ = 0;
  std::string key_;
  std::string id_;
  std::string value_;
};

}  // namespace

std::unique_ptr<Backend> MakeTkrzw() { return std::make_unique<TkrzwBackend>(); }

}  // namespace bench
