// KESTRO: records in the data file by record number, the key in one index without duplicates, a
// page pool of the given number of buffers (10 is the library's default ring) or bytes, a record
// cache of the given bytes (0: none, the default), and no flush to the device at close. Optionally
// a checkpoint (KestroFlushFileBlock) every so many adds and deletes, the rollback journal, and
// records written behind.
#include <cstring>

#include "backend.h"
#include "kestro.h"

namespace bench {
namespace {

constexpr int32_t kRingBuffers = 10;

class KestroBackend : public Backend {
 public:
  KestroBackend(KestroPool pool, int64_t recordCacheBytes, const KestroCommits& commits)
      : pool_(pool), recordCacheBytes_(recordCacheBytes), commits_(commits) {}

  void Create(const std::string& dir) override {
    SetPoolSize();
    if (dir.size() > 255) Fail("kestro", "scratch path longer than 255 bytes");
    unsigned char path[256];
    path[0] = static_cast<unsigned char>(dir.size());
    std::memcpy(path + 1, dir.data(), dir.size());
    const unsigned char name[] = {5, 'B', 'E', 'N', 'C', 'H'};
    const unsigned char keys[] = {2, kKeyLength, 0};  // one key of 20 bytes, no duplicates
    BTNEWTASK(&task_, path, 0);
    Check("BTNEWTASK");
    BTNEWFILEBLOCK(&fb_, task_, name, kRecordLength, 1, keys);
    Check("BTNEWFILEBLOCK");
    KestroSetJournal(fb_, commits_.journal);
    Check("KestroSetJournal");
    KestroSetWriteBehind(fb_, commits_.writeBehind);
    Check("KestroSetWriteBehind");
    BTCREATEFILEBLOCK(fb_);
    Check("BTCREATEFILEBLOCK");
    BTOPENFILEBLOCK(fb_);
    Check("BTOPENFILEBLOCK");
  }

  // The records held behind reach the file inside the phase that wrote them.
  void EndPhase(Phase phase) override {
    if (!commits_.writeBehind || (phase != Phase::kLoad && phase != Phase::kDelete)) return;
    KestroFlushFileBlock(fb_);
    Check("KestroFlushFileBlock");
  }

  void Checkpoint() override {
    KestroFlushFileBlock(fb_);
    Check("KestroFlushFileBlock");
  }

  void Close() override {
    BTCLOSEFILEBLOCK(fb_);
    Check("BTCLOSEFILEBLOCK");
    BTDISPOSETASK(&task_);
    Check("BTDISPOSETASK");
  }

  bool Add(const uint8_t* key, const uint8_t* record) override {
    int32_t n = 0;
    BTADDREC(fb_, &n, record);
    if (!BTOK()) return false;
    SetKey(key);
    BTADDKEY(fb_, 1, n, key_);
    return BTOK() && CountChange();
  }

  bool Lookup(const uint8_t* key, uint8_t* record) override {
    int32_t n = 0;
    SetKey(key);
    BTFINDKEY(fb_, 1, &n, key_);
    if (!BTOK()) return false;
    BTGETREC(fb_, n, record);
    return BTOK();
  }

  const uint8_t* ScanFirst() override {
    BTCLEARKEY(fb_, 1);
    Check("BTCLEARKEY");
    return ScanNext();
  }

  const uint8_t* ScanNext() override {
    int32_t n = 0;
    BTNEXTKEY(fb_, 1, &n, key_);
    if (!BTOK()) {
      if (BTERROR() != ErrNoNextKey) Check("BTNEXTKEY");
      return nullptr;
    }
    return key_[0] == kKeyLength ? key_ + 1 : nullptr;
  }

  bool KeyToRank(const uint8_t* key, int64_t* rank) override {
    int32_t r = 0;
    SetKey(key);
    BTKEYTORANK(fb_, 1, 0, key_, &r);
    *rank = r;
    return BTOK();
  }

  bool RankToKey(int64_t rank, uint8_t* key) override {
    int32_t n = 0;
    BTRANKTOKEY(fb_, 1, &n, key_, static_cast<int32_t>(rank));
    if (!BTOK() || key_[0] != kKeyLength) return false;
    std::memcpy(key, key_ + 1, kKeyLength);
    return true;
  }

  bool Remove(const uint8_t* key) override {
    int32_t n = 0;
    SetKey(key);
    BTFINDKEY(fb_, 1, &n, key_);
    if (!BTOK()) return false;
    BTDELETEKEY(fb_, 1, n, key_);
    if (!BTOK()) return false;
    BTDELETEREC(fb_, n);
    return BTOK() && CountChange();
  }

  int64_t Count() override {
    const int32_t keys = BTUSEDKEYS(fb_, 1);
    return keys == BTUSEDRECS(fb_) ? keys : -1;
  }

  int64_t TreeHeight() override {
    KestroSectionInfo section;
    if (!KestroGetSectionInfo(fb_, 1, &section)) return -1;
    int64_t height = 0;
    KestroPageInfo page;
    for (int32_t p = section.root; p != 0; p = page.child0) {
      if (!KestroReadPage(fb_, 1, p, &page)) return -1;
      ++height;
    }
    return height;
  }

 private:
  void SetPoolSize() {
    KestroSetSyncOnClose(false);
    if (pool_.bytes > 0) {
      KestroSetPagePoolBytes(pool_.bytes);
      Check("KestroSetPagePoolBytes");
      if (KestroGetPagePoolBytes() != pool_.bytes) Fail("kestro", "the pool size did not take");
    } else {
      KestroSetPagePoolSize(pool_.buffers);
      Check("KestroSetPagePoolSize");
      if (KestroGetPagePoolSize() != pool_.buffers) Fail("kestro", "the pool size did not take");
    }
    KestroSetRecordCacheSize(recordCacheBytes_);
    Check("KestroSetRecordCacheSize");
  }

  // One more add or delete; a checkpoint when their number reaches the interval.
  bool CountChange() {
    if (commits_.checkpointEvery <= 0 || ++changes_ % commits_.checkpointEvery != 0) return true;
    KestroFlushFileBlock(fb_);
    return BTOK();
  }

  void SetKey(const uint8_t* key) {
    key_[0] = kKeyLength;
    std::memcpy(key_ + 1, key, kKeyLength);
  }

  static void Check(const char* operation) {
    if (!BTOK()) Fail("kestro", std::string(operation) + " failed: " + KestroErrorName(BTERROR()));
  }

  KestroPool pool_;
  int64_t recordCacheBytes_;
  KestroCommits commits_;
  int64_t changes_ = 0;
  TaskHandle task_ = nullptr;
  FileBlockHandle fb_ = nullptr;
  KeyString key_ = {};
};

}  // namespace

int64_t KestroRingBytes() { return int64_t{kRingBuffers} * KestroPageBufferBytes(); }

std::unique_ptr<Backend> MakeKestro(KestroPool pool, int64_t recordCacheBytes,
                                    const KestroCommits& commits) {
  return std::make_unique<KestroBackend>(pool, recordCacheBytes, commits);
}

}  // namespace bench
