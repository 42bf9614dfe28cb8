// The C++ objects behind kestro.Task, kestro.FileBlock and kestro.Index: the C++ layer's
// objects with what the module adds (the path for messages, the owner kept alive, a change
// counter that tells buffered iterators to look again).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "errors.h"
#include "kestro.hpp"

namespace kestro_py {

// A registered task: the directory of its files (of any length; it must exist).
class TaskBox {
 public:
  explicit TaskBox(const std::string& directory);  // throws Raised
  ~TaskBox();
  TaskBox(const TaskBox&) = delete;
  TaskBox& operator=(const TaskBox&) = delete;

  kestro::Task& task() { return task_; }
  const std::string& directory() const { return directory_; }
  void Dispose();  // under the library lock

 private:
  kestro::Task task_;
  std::string directory_;
};

// A declared file block and the task that made it (kept alive as long as the file block is).
class FileBlockBox {
 public:
  FileBlockBox(std::shared_ptr<TaskBox> task, kestro::FileBlock block, std::string name)
      : task_(std::move(task)), block_(std::move(block)), name_(std::move(name)) {}

  kestro::FileBlock& block() { return block_; }
  const std::string& name() const { return name_; }
  // DIR/NAME, as messages name the file block.
  std::string path() const;
  const std::shared_ptr<TaskBox>& task() const { return task_; }

  // Changes made through the module (records and keys); iterators that buffer entries drop
  // their buffer when it moved. Written under the library lock, read with or without it.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  void Changed() { changes_.fetch_add(1, std::memory_order_acq_rel); }

  // Refuses changes to a file block opened for reading.
  bool readOnly = false;

 private:
  std::shared_ptr<TaskBox> task_;
  kestro::FileBlock block_;
  std::string name_;
  std::atomic<uint64_t> changes_ = 0;
};

// Where a call on a file block was, for the message of its failure: made only when it failed.
struct Where {
  const FileBlockBox& block;
  const char* what;
  int key = 0;               // the key number, 0 for none
  int64_t record = -1;       // the record number, -1 for none
  std::string Text() const;  // "DIR/NAME: key 2: insert"
};

[[noreturn]] void ThrowStatusAt(const kestro::Status& status, const Where& where);
inline void Check(const kestro::Status& status, const Where& where) {
  if (!status) ThrowStatusAt(status, where);
}
template <class T>
T Value(kestro::expected<T, kestro::Status>&& result, const Where& where) {
  if (!result) ThrowStatusAt(result.error(), where);
  return std::move(*result);
}

// A change to the file block: refused when it was opened for reading; counted otherwise.
void WillChange(FileBlockBox& box);

// Bytes of a Python bytes-like argument, valid while the argument lives.
std::string_view BytesOf(const pybind11::handle& value, const char* what);

}  // namespace kestro_py
