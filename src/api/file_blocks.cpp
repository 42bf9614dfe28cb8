// Exported file-block operations: declaration, the lock operations (which only reset the pair in
// this single-user library), and the life cycle.
#include <algorithm>
#include <cstring>

#include "api/api_frame.h"
#include "frame/task.h"
#include "lifecycle/life_cycle.h"

using namespace kestro::internal;

extern "C" void BTNEWFILEBLOCK(FileBlockHandle* fb, TaskHandle task, const unsigned char* name,
                               int16_t recordLength, int16_t keyCount,
                               const unsigned char* keyDescription) {
  WithReset([&] {
    NewFileBlock(*fb, task, ShortString<12>::From(name), recordLength, keyCount,
                 ShortString<16>::From(keyDescription));
  });
}

// Kept for compatibility: the lock operations lock nothing (the library lock serialises every
// operation) and only reset the pair; applications call them around their work and test BTOK.
extern "C" void BTLOCKFILEBLOCK(FileBlockHandle) {
  WithReset([] {});
}
extern "C" void BTUNLOCKFILEBLOCK(FileBlockHandle) {
  WithReset([] {});
}
// Both walk the list calling the single lock operation, which resets the pair: nothing to do.
extern "C" void BTLOCKALLOPENFILEBLOCKS(int32_t) {
  WithReset([] {});
}
extern "C" void BTUNLOCKALLOPENFILEBLOCKS(int32_t) {
  WithReset([] {});
}

extern "C" void BTCREATEFILEBLOCK(FileBlockHandle fb) {
  FileBlockCall(fb, [&] { CreateFileBlock(fb); });
}

extern "C" void BTOPENFILEBLOCK(FileBlockHandle fb) {
  FileBlockCall(fb, [&] { OpenFileBlock(fb); });
}

extern "C" void BTOPENREBUILD(FileBlockHandle fb) {
  FileBlockCall(fb, [&] { OpenRebuild(fb); });
}

extern "C" void BTCLOSEFILEBLOCK(FileBlockHandle fb) {
  FileBlockCall(fb, [&] { CloseFileBlock(fb); });
}

extern "C" void BTCLOSEEACHFILEBLOCK(int32_t) {
  Inner([] { CloseEachFileBlock(); });
}

extern "C" void BTDISPOSEFILEBLOCK(FileBlockHandle* fb) {
  Inner([&] {
    if (fb == nullptr || !IsListedFileBlock(*fb)) {
      SetError(ErrBadHandle);
      return;
    }
    DisposeFileBlock(*fb);
  });
}

extern "C" void KestroFlushFileBlock(FileBlockHandle fb) {
  FileBlockCall(fb, [&] { FlushOpenFileBlock(fb); });
}

extern "C" void KestroFlushFileBlockTagged(FileBlockHandle fb, const void* tag, int32_t length) {
  FileBlockCall(fb, [&] {
    if (length < 0 || length > kCommitTagMax || (length > 0 && tag == nullptr))
      return SetError(ErrCommitTagLength);
    CommitTag commit;
    commit.Length = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(commit.Bytes, tag, static_cast<size_t>(length));
    FlushOpenFileBlock(fb, commit);
  });
}

extern "C" int32_t KestroGetCommitTag(FileBlockHandle fb, void* tag, int32_t capacity) {
  return Untouched([&]() -> int32_t {
    if (!IsListedFileBlock(fb)) return 0;
    const CommitTag& last = ShownCommitTag(fb);
    const int32_t copied = std::min<int32_t>(last.Length, std::max(capacity, 0));
    if (copied > 0 && tag != nullptr) std::memcpy(tag, last.Bytes, static_cast<size_t>(copied));
    return last.Length;
  });
}

extern "C" void KestroSetJournal(FileBlockHandle fb, bool on) {
  FileBlockCall(fb, [&] { fb->JournalWanted = on; });
}

extern "C" bool KestroGetJournal(FileBlockHandle fb) {
  return Untouched([&] { return IsListedFileBlock(fb) && fb->JournalWanted; });
}

extern "C" void KestroSetWriteBehind(FileBlockHandle fb, bool on) {
  FileBlockCall(fb, [&] { SetWriteBehind(fb, on); });
}

extern "C" bool KestroGetWriteBehind(FileBlockHandle fb) {
  return Untouched([&] { return IsListedFileBlock(fb) && fb->WriteBehindWanted; });
}

extern "C" void KestroSetSyncOnClose(bool on) {
  Untouched([&] { SyncOnClose = on; });
}
