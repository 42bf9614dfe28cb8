// File lengths through stat, truncation through truncate.
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestro_cli {

int64_t FileLength(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TruncateFile(const std::string& name, int64_t length) {
  return ::truncate(name.c_str(), static_cast<off_t>(length)) == 0;
}

}  // namespace kestro_cli
