// Splitting and checking the FILE argument.
#include "base/file_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/errors.h"

namespace kestro_cli {

namespace {

// Turns the FILE argument into a directory and a bare name, and the directory into a path short
// enough for the library. Parsing drops a data or index extension, splits at the last slash and
// refuses names the library could not use as written. The three file names are then built from the
// two parts, and an overlong directory is replaced by an alias through an open descriptor.
constexpr size_t kMaxName = 12;
constexpr size_t kMaxDataPath = 66;  // the library appends a separator and keeps 67
constexpr size_t kMaxFileName = 79;

bool EndsWithExtension(const std::string& s, const char* extension) {
  // Without this, size() - 4 would wrap around for a shorter string and substr would throw.
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return tail == extension;
}

// A file of the directory: "/t.MDA" in the root, not "//t.MDA".
std::string InDirectory(const std::string& directory, const std::string& file) {
  return directory.ends_with('/') ? directory + file : directory + "/" + file;
}

}  // namespace

std::string FilePath::dataFile() const { return InDirectory(directory, name + ".MDA"); }
std::string FilePath::indexFile() const { return InDirectory(directory, name + ".MIN"); }
std::string FilePath::schemaFile() const { return InDirectory(directory, name + ".json"); }

FilePath ParseFilePath(const std::string& argument) {
  FilePath path;
  path.given = argument;
  if (argument.empty()) UsageError("FILE is empty");
  if (argument.find('\\') != std::string::npos) {
    UsageError(argument +
               ": contains a backslash, which the library reads as a directory separator");
  }
  std::string base = argument;
  // One extension is cut, in either case of letters, before the split: "t.mda" becomes "t", while
  // "t.MDA.MIN" keeps "t.MDA" and is refused below for its dot.
  if (EndsWithExtension(base, ".MDA") || EndsWithExtension(base, ".MIN")) {
    base.resize(base.size() - 4);
  }
  const size_t slash = base.rfind('/');
  if (slash == std::string::npos) {
    path.directory = ".";
    path.name = base;
  } else {
    // For "data//t" the last slash is at 5, which gives directory "data/" and name "t"; the loop
    // below then trims it to "data" but leaves a lone "/" whole.
    path.directory = slash == 0 ? "/" : base.substr(0, slash);
    path.name = base.substr(slash + 1);
  }
  while (path.directory.size() > 1 && path.directory.back() == '/') path.directory.pop_back();
  if (path.name.empty()) UsageError(argument + ": names a directory, not a file block");
  if (path.name.size() > kMaxName) {
    UsageError(argument + ": the name \"" + path.name + "\" is " +
               std::to_string(path.name.size()) +
               " bytes long; a file block name holds at most 12 bytes");
  }
  if (path.name.find('.') != std::string::npos) {
    UsageError(argument + ": the name \"" + path.name +
               "\" has an extension; the files always end in .MDA and .MIN");
  }
  // Only the start of the directory is tested, so "c:/t" is refused and "./c:/t" passes.
  if (path.directory.size() >= 2 && std::isalpha(static_cast<unsigned char>(path.directory[0])) &&
      path.directory[1] == ':') {
    UsageError(argument + ": a directory beginning with a drive letter (\"" +
               path.directory.substr(0, 2) + "\") is not used as written; add ./ in front");
  }
  return path;
}

// The library keeps a data path of 66 bytes and file names of 79. A longer directory is reached
// through a descriptor held open for the life of the process: /proc/self/fd/N names it in a few
// bytes, and the library turns that into host paths as it does any other.
std::string LibraryDataPath(const FilePath& path) {
  // The second test counts the slash and the four-byte extension: with a 12-byte name the
  // directory may have 62 bytes, since 62 + 1 + 12 + 4 is 79.
  if (path.directory.size() <= kMaxDataPath &&
      path.directory.size() + 1 + path.name.size() + 4 <= kMaxFileName) {
    return path.directory;
  }
  // Keyed by directory, so later calls for the same one reuse its descriptor; closing it would
  // break paths already handed out.
  static std::map<std::string, int> opened;
  auto found = opened.find(path.directory);
  if (found == opened.end()) {
    const int fd = ::open(path.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Fail(kExitUsage, path.given + ": cannot open the directory " + path.directory + ": " +
                           std::strerror(errno));
    }
    const std::string alias = "/proc/self/fd/" + std::to_string(fd);
    // The trailing "/." makes the lookup go through the link to the directory itself.
    if (::access((alias + "/.").c_str(), F_OK) != 0) {
      ::close(fd);
      Fail(kExitUsage, path.given + ": the directory is " + std::to_string(path.directory.size()) +
                           " bytes long, more than the library's " + std::to_string(kMaxDataPath) +
                           ", and /proc is not mounted to reach it by a short name; give a "
                           "shorter or relative path");
    }
    found = opened.emplace(path.directory, fd).first;
  }
  return "/proc/self/fd/" + std::to_string(found->second);
}

}  // namespace kestro_cli
