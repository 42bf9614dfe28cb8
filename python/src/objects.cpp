// Tasks and file blocks as the module holds them; bytes of Python arguments.
#include "objects.h"

#include "call.h"
#include "errors.h"

namespace kestro_py {

TaskBox::TaskBox(const std::string& directory)
    : directory_(directory.empty() ? std::string(".") : directory) {
  // Uses directory_, not the argument, so an empty directory registers as ".". When make fails the
  // throw leaves the constructor unfinished, and ~TaskBox never runs.
  auto made = kestro::Task::make(directory_);
  if (!made) ThrowStatus(made.error(), directory_ + ": cannot register a task", directory_);
  task_ = std::move(*made);
}

// Comes after an explicit dispose from Python too, so task_.dispose() must bear a second call.
TaskBox::~TaskBox() { Dispose(); }

void TaskBox::Dispose() { task_.dispose(); }

std::string FileBlockBox::path() const {
  // A task in "." gives the bare name; "data" and "data/" both give "data/NAME".
  const std::string& dir = task_->directory();
  if (dir.empty() || dir == ".") return name_;
  return dir.back() == '/' ? dir + name_ : dir + "/" + name_;
}

// Key 0 and a negative record leave out their part: record 7 with what "put" gives "DIR/NAME:
// record 7: put".
std::string Where::Text() const {
  std::string text = block.path();
  if (key > 0) text += ": key " + std::to_string(key);
  if (record >= 0) text += ": record " + std::to_string(record);
  if (*what != '\0') text += std::string(": ") + what;
  return text;
}

void ThrowStatusAt(const kestro::Status& status, const Where& where) {
  ThrowStatus(status, where.Text(), where.block.path());
}

// Call it before the change: the throw stops it, and the counter moves even if the library then
// refuses.
void WillChange(FileBlockBox& box) {
  if (box.readOnly) {
    throw Raised(Raised::Kind::ReadOnly, box.path() + ": opened for reading; nothing was changed",
                 0, box.path());
  }
  box.Changed();
}

std::string_view BytesOf(const pybind11::handle& value, const char* what) {
  PyObject* object = value.ptr();
  if (PyBytes_Check(object)) {
    return {PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))};
  }
  if (PyByteArray_Check(object)) {
    return {PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object))};
  }
  if (PyMemoryView_Check(object)) {
    const Py_buffer* view = PyMemoryView_GET_BUFFER(object);
    // A strided view such as memoryview(b"abcd")[::2] is no single run of bytes and falls to the
    // type error.
    if (PyBuffer_IsContiguous(view, 'C')) {
      return {static_cast<const char*>(view->buf), static_cast<size_t>(view->len)};
    }
  }
  ThrowType(std::string(what) + " must be bytes, bytearray or a contiguous memoryview, not " +
            Py_TYPE(object)->tp_name);
}

}  // namespace kestro_py
