// File lengths through stat, truncation through truncate, the cause of a failed call.
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro_cli {

int64_t FileLength(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TruncateFile(const std::string& name, int64_t length) {
  return ::truncate(name.c_str(), static_cast<off_t>(length)) == 0;
}

std::string LastCause(const std::string& otherwise) {
  return errno != 0 ? std::strerror(errno) : otherwise;
}

}  // namespace kestro_cli
