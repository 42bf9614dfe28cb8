// File names: the extension of a name, forcing an extension, storing a name in a DosFile, and
// the host path of a DOS name.
#include "dosfile/file_names.h"

#include <algorithm>
#include <cstring>

namespace kestro::internal {
namespace {

// Both separators count, so a dot in a host directory name is not taken for an extension.
bool IsDirectorySeparator(uint8_t c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool HasExtension(const PathString& name, uint16_t& dotPosition) {
  dotPosition = 0;
  for (int i = name.Length; i >= 1; --i) {
    if (name.Bytes[i - 1] == '.') {
      dotPosition = static_cast<uint16_t>(i);
      break;
    }
  }
  if (dotPosition == 0) return false;
  for (int i = dotPosition; i < name.Length; ++i) {  // the characters after the dot
    if (IsDirectorySeparator(name.Bytes[i])) return false;
  }
  return true;
}

PathString ForceExtension(const PathString& name, std::string_view extension) {
  uint16_t dotPosition = 0;
  PathString result;
  if (HasExtension(name, dotPosition)) {
    result = PathString::From(name.View().substr(0, dotPosition));
  } else {
    result = name;
    result.Append(".");
  }
  result.Append(extension);  // Append cuts the result to 79 characters
  return result;
}

void SetDosFileName(DosFile& file, const PathString& name) {
  const size_t n = std::min<size_t>(name.Length, sizeof file.Name - 1);
  std::memcpy(file.Name, name.Bytes, n);
  file.Name[n] = '\0';
  file.Handle = -1;
}

HostName HostPath(const char* dosName) {
  std::string_view name(dosName, strnlen(dosName, sizeof HostName::Text - 1));
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') name.remove_prefix(2);
  HostName path;
  std::replace_copy(name.begin(), name.end(), path.Text, '\\', '/');
  return path;
}

HostName DirectoryOf(const HostName& path) {
  const std::string_view text = path.View();
  const size_t slash = text.find_last_of('/');
  const std::string_view directory =
      slash == std::string_view::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  HostName out;
  directory.copy(out.Text, sizeof out.Text - 1);
  return out;
}

}  // namespace kestro::internal
