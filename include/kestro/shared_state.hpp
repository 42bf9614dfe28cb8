// kestro/shared_state.hpp: what a Task, its FileBlocks and their Index views share, and the lock
// held across a call. Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_SHARED_STATE_HPP
#define KESTRO_SHARED_STATE_HPP

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>
#include "kestro/expected.hpp"
#include "kestro/host_paths.hpp"
#include "kestro/status.hpp"
#include "kestro/values.hpp"

namespace kestro {
inline namespace v1 {

class FileBlock;
class Index;

namespace detail {

// The library lock, held across an operation and the reading of its status.
class Hold {
 public:
  Hold() noexcept { KestroLock(); }
  ~Hold() { KestroUnlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// The pair right after the operation (the caller holds the lock).
inline Status Current() noexcept { return Status(BTOK(), BTERROR()); }

// A length-prefixed string of at most 255 bytes (the caller has bounded the length).
inline void PutString(unsigned char* out, const char* data, size_t size) noexcept {
  out[0] = static_cast<unsigned char>(size);
  if (size > 0) std::memcpy(out + 1, data, size);
}

struct FileBlockState;

// Shared by a Task and its file blocks: the handle is null once the task is disposed of, and
// the library has then freed every file block of the task.
struct TaskState {
  TaskHandle handle = nullptr;
  std::vector<FileBlockState*> blocks;        // under the library lock
  size_t dataPathLength = 0;                  // of the data path the library holds
  std::unique_ptr<DirectoryAlias> directory;  // a long data path's directory, held open
};

// Shared by a FileBlock and its Index views and iterators; every field is read and written
// under the library lock.
struct FileBlockState {
  FileBlockHandle handle = nullptr;
  std::shared_ptr<TaskState> task;
  bool open = false;
  int32_t recordLength = 0;  // as the open files hold it
  int keyCount = 0;
  std::array<KeySpec, KestroMaxKeys + 1> keys{};
  // Per key: the stamp of the iterator that last left the library's cursor where it stands. An
  // iterator whose stamp differs puts the cursor back on its own entry before it steps.
  std::array<uint64_t, KestroMaxKeys + 1> cursorOwner{};
  uint64_t lastStamp = 0;
  std::array<Status, KestroMaxKeys + 1> scanStatus{};  // last failed iterator step per key

  ~FileBlockState() {
    Hold hold;
    if (task) std::erase(task->blocks, this);
  }

  // The handle while the library still holds the file block; null otherwise.
  FileBlockHandle Live() const noexcept {
    return task != nullptr && task->handle != nullptr ? handle : nullptr;
  }
  // Some operation other than an iteration step moved the cursor of key k.
  void CursorMoved(int k) noexcept {
    if (k >= 1 && k <= KestroMaxKeys) cursorOwner[static_cast<size_t>(k)] = ++lastStamp;
  }
  void AllCursorsMoved() noexcept {
    for (int k = 1; k <= KestroMaxKeys; ++k) CursorMoved(k);
  }
  // Refreshes what the layer keeps from the library after a life-cycle operation.
  void ReadGeometry() noexcept {
    KestroFileBlockInfo info;
    open = handle != nullptr && KestroGetFileBlockInfo(handle, &info) && info.isOpen != 0;
    recordLength = 0;
    keyCount = 0;
    keys = {};
    if (!open) return;
    KestroSectionInfo section;
    if (KestroGetSectionInfo(handle, 0, &section)) recordLength = section.slotSize;
    keyCount = std::clamp<int>(info.fileKeyCount, 0, KestroMaxKeys);
    for (int k = 1; k <= keyCount; ++k) {
      if (KestroGetSectionInfo(handle, static_cast<int16_t>(k), &section)) {
        keys[static_cast<size_t>(k)] = {section.keyLength, section.allowDuplicates != 0};
      }
    }
  }
  // The data file exists, or the index file of a file block declared with keys.
  bool AnyFileExists() const noexcept {
    KestroFileBlockInfo info;
    if (handle == nullptr || !KestroGetFileBlockInfo(handle, &info)) return false;
    return PathExists(info.dataName) || (info.keyCount > 0 && PathExists(info.indexName));
  }
  // The status that refuses a call on a file block that is gone or not open; ok otherwise.
  Status Usable() const noexcept {
    if (Live() == nullptr) return Status::failure(ErrNoObject);
    if (!open) return Status::failure(ErrNotOpen);
    return {};
  }
  // A key for key number k: too long for its index (or for any index) is refused. A key number
  // outside the file's keys is left to the library (ErrKeyNumberRange).
  Status CheckKey(int k, size_t size) const noexcept {
    if (size > KestroMaxKeyLength) return Status::failure(ErrKeyTooLong);
    if (k >= 1 && k <= keyCount &&
        size > static_cast<size_t>(keys[static_cast<size_t>(k)].length)) {
      return Status::failure(ErrKeyTooLong);
    }
    return {};
  }
};

inline Status Refusal(const std::shared_ptr<FileBlockState>& state) {
  if (!state) return Status::failure(ErrNoObject);
  return state->Usable();
}

// The one shape of a call of this layer, for a caller that holds the lock and has checked what
// it refuses: the refusal when there is one; else work(handle) runs and the status pair it left
// is read. The value is what work returns, or the status when it failed; a Status for a work
// that returns nothing.
template <class Work>
auto Run(const Status& refusal, const std::shared_ptr<FileBlockState>& state, Work&& work) {
  using Value = std::invoke_result_t<Work&, FileBlockHandle>;
  if constexpr (std::is_void_v<Value>) {
    if (!refusal) return refusal;
    work(state->Live());
    return Current();
  } else {
    using Result = expected<Value, Status>;
    if (!refusal) return Result(unexpected(refusal));
    Value value = work(state->Live());
    if (const Status s = Current(); !s) return Result(unexpected(s));
    return Result(std::move(value));
  }
}

}  // namespace detail

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_SHARED_STATE_HPP
