// kestro/task.hpp: a registered caller (Task) and the library-wide settings.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_TASK_HPP
#define KESTRO_TASK_HPP

#include <memory>
#include <string>
#include <string_view>
#include "kestro/file_block.hpp"

namespace kestro {
inline namespace v1 {

// A registered caller of the library: the directory of its files. Disposing of it (the
// destructor) closes and disposes of every file block it made; their FileBlock objects then
// report ErrNoObject. Let the Task outlive its FileBlocks.
class Task {
 public:
  Task() noexcept = default;  // empty: every call reports ErrNoObject
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      dispose();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { dispose(); }

  // Registers a task whose files live in directory data_path ("" for the current directory), of
  // any length. A path too long for the library to hold with every name (more than 63 bytes with
  // its separator) is opened here and held open while the task or one of its file blocks lives,
  // and the library reaches it by a short alias: its directory must exist when make() is called.
  static expected<Task, Status> make(std::string_view data_path) {
    if (data_path.find('\0') != std::string_view::npos) {
      return unexpected(Status::failure(ErrBadName));
    }
    // The separator the library itself would add: a '/' at the end would get one more.
    std::string path(data_path.empty() ? std::string_view("./") : data_path);
    if (path.back() == '/') path.back() = '\\';
    if (path.back() != '\\') path += '\\';
    std::unique_ptr<detail::DirectoryAlias> directory;
    if (path.size() > detail::kDataPathForAnyName) {
      directory = std::make_unique<detail::DirectoryAlias>();
      if (const Status opened = directory->Open(detail::HostPath(path)); opened) {
        path = directory->alias();
      } else if (path.size() > detail::kMaxDataPath) {
        return unexpected(opened);
      } else {
        directory.reset();  // a path the library holds is used as it stands
      }
    }
    unsigned char p[68];
    detail::PutString(p, path.data(), path.size());
    detail::Hold hold;
    BTLOCKFILEBLOCK(nullptr);  // resets the pair: a task that cannot be allocated leaves it alone
    TaskHandle handle = nullptr;
    BTNEWTASK(&handle, p, 0);
    const Status s = detail::Current();
    if (handle == nullptr) return unexpected(s ? Status::failure(ErrNoTaskMemory) : s);
    Task task;
    task.state_ = std::make_shared<detail::TaskState>();
    task.state_->handle = handle;
    task.state_->dataPathLength = path.size();
    task.state_->directory = std::move(directory);
    return task;
  }

  // Declares a file block NAME (at most 12 bytes; the files are NAME.MDA and NAME.MIN in the
  // task's directory) with records of record_length bytes (1..32767) and up to eight keys.
  expected<FileBlock, Status> file_block(std::string_view name, int record_length,
                                         std::span<const KeySpec> keys) {
    if (name.size() > 12 || name.find('\0') != std::string_view::npos) {
      return unexpected(Status::failure(ErrBadName));
    }
    if (record_length < 1 || record_length > 32767) {
      return unexpected(Status::failure(ErrRecordLengthRange));
    }
    if (keys.size() > KestroMaxKeys) return unexpected(Status::failure(ErrKeyCountRange));
    unsigned char description[1 + 2 * KestroMaxKeys] = {0};
    for (const KeySpec& key : keys) {
      if (key.length < 1 || key.length > KestroMaxKeyLength) {
        return unexpected(Status::failure(ErrKeyDescInvalid));
      }
      description[1 + description[0]] = static_cast<unsigned char>(key.length);
      description[2 + description[0]] = key.duplicates ? 1 : 0;
      description[0] = static_cast<unsigned char>(description[0] + 2);
    }
    unsigned char n[13];
    detail::PutString(n, name.data(), name.size());
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return unexpected(Status::failure(ErrNoObject));
    if (state_->dataPathLength + name.size() + 4 > detail::kMaxFileName) {
      return unexpected(Status::failure(ErrBadName));  // the library would cut the file names
    }
    FileBlockHandle handle = nullptr;
    BTNEWFILEBLOCK(&handle, state_->handle, n, static_cast<int16_t>(record_length),
                   static_cast<int16_t>(keys.size()), description);
    if (Status s = detail::Current(); !s) return unexpected(s);
    KestroSetJournal(handle,
                     true);  // a commit survives a crash; FileBlock::set_journal turns it off
    auto block = std::make_shared<detail::FileBlockState>();
    block->handle = handle;
    block->task = state_;
    state_->blocks.push_back(block.get());
    return FileBlock(std::move(block));
  }
  expected<FileBlock, Status> file_block(std::string_view name, int record_length,
                                         std::initializer_list<KeySpec> keys = {}) {
    return file_block(name, record_length, std::span<const KeySpec>(keys.begin(), keys.size()));
  }

  // The DOS open mode for the next opens (library-wide; 18, read and write, deny others, after
  // make()).
  Status set_open_mode(uint8_t mode) {
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return Status::failure(ErrNoObject);
    BTSETOPENMODE(state_->handle, mode);
    return {};
  }
  expected<uint8_t, Status> open_mode() const {
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return unexpected(Status::failure(ErrNoObject));
    return static_cast<uint8_t>(BTGETOPENMODE(state_->handle));
  }

  // Closes every open file block of the task (the first failure is the result), then disposes
  // of the task and its file blocks; the object is empty afterwards.
  Status dispose() noexcept {
    if (!state_) return {};
    detail::Hold hold;
    Status first;
    if (state_->handle != nullptr) {
      for (detail::FileBlockState* block : state_->blocks) {
        if (block->handle == nullptr || !block->open) continue;
        BTCLOSEFILEBLOCK(block->handle);
        if (const Status s = detail::Current(); !s && first) first = s;
        block->open = false;
      }
      BTDISPOSETASK(&state_->handle);
      state_->handle = nullptr;
    }
    state_.reset();
    return first;
  }

  // The C handle, for calls this layer does not wrap; it stays this object's.
  TaskHandle handle() const noexcept {
    detail::Hold hold;
    return state_ ? state_->handle : nullptr;
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Library-wide settings.

// On (the default): close, create, rebuild and flush sync each file to the device.
inline void set_sync_on_close(bool on) noexcept { KestroSetSyncOnClose(on); }

// The number of page buffers all file blocks share (at least 10; 10 by default). Changes only
// while no file block is open: ErrPoolSizeRange, ErrPoolInUse, ErrNoPageMemory otherwise.
inline Status set_page_pool_size(int32_t buffers) noexcept {
  detail::Hold hold;
  KestroSetPagePoolSize(buffers);
  return detail::Current();
}
inline int32_t page_pool_size() noexcept { return KestroGetPagePoolSize(); }
// Bytes one page buffer takes: a memory budget divided by this is a pool size.
inline int32_t page_buffer_bytes() noexcept { return KestroPageBufferBytes(); }
// The page pool by the memory it may take, each buffer beyond the first ten sized to the page it
// first holds (KestroSetPagePoolBytes); 0 from page_pool_bytes while it is given in buffers.
inline Status set_page_pool_bytes(int64_t bytes) noexcept {
  detail::Hold hold;
  KestroSetPagePoolBytes(bytes);
  return detail::Current();
}
inline int64_t page_pool_bytes() noexcept { return KestroGetPagePoolBytes(); }

// Bytes of data-file blocks kept in memory for all file blocks (0, the default: none), which
// FileBlock::set_write_behind also holds records in. Changes only while no file block is open:
// ErrPoolSizeRange, ErrPoolInUse, ErrNoPageMemory otherwise.
inline Status set_record_cache_size(int64_t bytes) noexcept {
  detail::Hold hold;
  KestroSetRecordCacheSize(bytes);
  return detail::Current();
}
inline int64_t record_cache_size() noexcept { return KestroGetRecordCacheSize(); }

// Page requests found in the pool, read from the index file, and pages written back.
inline KestroPoolCounters pool_counters() noexcept {
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  return counters;
}
inline void reset_pool_counters() noexcept { KestroResetPoolCounters(); }

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_TASK_HPP
