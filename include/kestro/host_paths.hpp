// kestro/host_paths.hpp: the host side of file names, for the checks the C++ layer makes before a
// call (does a file exist) and for data paths longer than the library keeps. Part of the C++
// layer; include "kestro.hpp".
#ifndef KESTRO_HOST_PATHS_HPP
#define KESTRO_HOST_PATHS_HPP

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include "kestro/status.hpp"

namespace kestro {
inline namespace v1 {
namespace detail {

// The library keeps a data path of 67 bytes and file names of 79: a data path of at most this
// many bytes (its separator included) leaves room for any name of 12 bytes and ".MDA".
inline constexpr size_t kDataPathForAnyName = 79 - 12 - 4;
inline constexpr size_t kMaxDataPath = 67;
inline constexpr size_t kMaxFileName = 79;

// A name as the library turns it into a host path: backslashes become slashes and a leading
// drive letter with its colon is dropped.
inline std::string HostPath(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Something exists under the host path: a file, a directory, or a link (also one that leads
// nowhere, since creating through it would make a file).
inline bool PathExists(const char* host_path) noexcept {
  struct stat st {};
  return ::lstat(host_path, &st) == 0;
}

// A directory held open for the life of a task, and the short name that reaches it
// (/proc/self/fd/N\\), for a data path longer than the library keeps.
class DirectoryAlias {
 public:
  DirectoryAlias() noexcept = default;
  DirectoryAlias(const DirectoryAlias&) = delete;
  DirectoryAlias& operator=(const DirectoryAlias&) = delete;
  ~DirectoryAlias() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the directory; the status says why it cannot be reached by a short name.
  Status Open(const std::string& host_path) {
    fd_ = ::open(host_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      return Status::failure(errno == ENOENT || errno == ENOTDIR ? ErrPathNotFound : ErrOpenFailed);
    }
    alias_ = "/proc/self/fd/" + std::to_string(fd_) + "\\";
    struct stat st {};
    if (::stat(HostPath(alias_).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {  // no /proc
      ::close(fd_);
      fd_ = -1;
      alias_.clear();
      return Status::failure(ErrBadName);
    }
    return {};
  }
  const std::string& alias() const noexcept { return alias_; }

 private:
  int fd_ = -1;
  std::string alias_;
};

}  // namespace detail
}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_HOST_PATHS_HPP
