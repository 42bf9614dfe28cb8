// Tasks and file blocks as the module holds them; bytes of Python arguments.
#include "objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "call.h"
#include "errors.h"

namespace kestro_py {

namespace {

// The library keeps a data path of 67 bytes (separator included) and file names of 79; a
// directory longer than leaves room for NAME.MDA is named through a descriptor instead.
constexpr size_t kLongestDirectory = 79 - 1 - 12 - 4;

}  // namespace

TaskBox::TaskBox(const std::string& directory)
    : directory_(directory.empty() ? std::string(".") : directory) {
  std::string dataPath = directory_;
  if (dataPath.find('\0') != std::string::npos) ThrowInput("a data path holds no NUL byte");
  if (dataPath.size() > kLongestDirectory) {
    directoryFd_ = ::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) {
      const int err = errno;
      throw Raised(Raised::Kind::Os,
                   directory_ + ": cannot open the directory: " + std::strerror(err), 0, directory_,
                   err);
    }
    dataPath = "/proc/self/fd/" + std::to_string(directoryFd_);
  }
  auto made = kestro::Task::make(dataPath);
  if (!made) {
    if (directoryFd_ >= 0) ::close(directoryFd_);
    ThrowStatus(made.error(), directory_ + ": cannot register a task", directory_);
  }
  task_ = std::move(*made);
}

TaskBox::~TaskBox() { Dispose(); }

void TaskBox::Dispose() {
  task_.dispose();
  if (directoryFd_ >= 0) {
    ::close(directoryFd_);
    directoryFd_ = -1;
  }
}

std::string FileBlockBox::path() const {
  const std::string& dir = task_->directory();
  if (dir.empty() || dir == ".") return name_;
  return dir.back() == '/' ? dir + name_ : dir + "/" + name_;
}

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
    if (PyBuffer_IsContiguous(view, 'C')) {
      return {static_cast<const char*>(view->buf), static_cast<size_t>(view->len)};
    }
  }
  ThrowType(std::string(what) + " must be bytes, bytearray or a contiguous memoryview, not " +
            Py_TYPE(object)->tp_name);
}

}  // namespace kestro_py
