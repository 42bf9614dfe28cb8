// Exported task operations: registration (which builds the shared page ring), open mode, and
// disposal of a task with all its file blocks.
#include "fileblock/file_block.h"
#include "frame/frame.h"
#include "frame/task.h"
#include "kestro.h"
#include "lifecycle/life_cycle.h"
#include "pages/page_pool.h"

using namespace kestro::internal;

namespace {

void DisposeFileBlocksOf(Task* task) {
  for (FileBlock* fb = FileBlockList; fb != nullptr;) {
    FileBlock* next = fb->Next;
    if (fb->OwnerTask == task) {
      DisposeFileBlock(fb);
    }
    fb = next;
  }
}

}  // namespace

extern "C" void BTNEWTASK(TaskHandle* task, const unsigned char* dataPath, uint16_t) {
  Inner([&] {
    const auto path = ShortString<67>::From(dataPath);
    Task* t = RegisterTask(path);
    *task = t;
    if (t == nullptr) return;  // no memory: null handle, pair as it was
    if (Pool.PoolHead == nullptr && !CreatePagePool(PoolShapeWanted)) {
      UnregisterTask(t);
      *task = nullptr;
      return;  // 10000 from CreatePagePool
    }
    LibraryOpenMode = t->OpenMode = kDefaultOpenMode;
    ResetStatus();
  });
}

extern "C" void BTSETOPENMODE(TaskHandle task, uint16_t mode) {
  Untouched([&] {
    if (!IsRegisteredTask(task)) return;
    // Kept for compatibility: the mode of one task becomes the mode of every open, whichever
    // task's file block it opens; the open mode is not checked until an open uses it.
    LibraryOpenMode = task->OpenMode = static_cast<uint8_t>(mode);
  });
}

extern "C" uint16_t BTGETOPENMODE(TaskHandle task) {
  return Untouched([&]() -> uint16_t { return IsRegisteredTask(task) ? task->OpenMode : 0; });
}

extern "C" void BTDISPOSETASK(TaskHandle* task) {
  Inner([&] {
    if (task == nullptr || *task == nullptr) return;
    if (!IsRegisteredTask(*task)) {
      SetError(ErrBadHandle);
      return;
    }
    DisposeFileBlocksOf(*task);  // each disposal ends with the pair reset
    if (FileBlockList == nullptr) ResetStatus();
    UnregisterTask(*task);
    // The ring is released with the last file block only when no task is left either, so a
    // ring exists whenever a page can be needed.
    if (FileBlockList == nullptr && TaskList == nullptr) DestroyPagePool();
    *task = nullptr;
  });
}
