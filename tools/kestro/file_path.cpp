// Splitting and checking the FILE argument.
#include "file_path.h"

#include <algorithm>
#include <cctype>

#include "errors.h"

namespace kestro_cli {

namespace {

// Splits the FILE argument into a directory and a block name, from which the data, index and
// schema file names are built. ParseFilePath first drops a known extension and divides at the last
// slash, and only then checks the parts, so the length limits apply to what is really used. An
// argument that does not fit is refused with a usage error that quotes it.
constexpr size_t kMaxName = 12;
constexpr size_t kMaxDataPath = 66;  // the library appends a separator and keeps 67
constexpr size_t kMaxFileName = 79;

// extension must be four characters in upper case, because only the tail of s is folded:
// "orders.mda" matches ".MDA".
bool EndsWithExtension(const std::string& s, const char* extension) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return tail == extension;
}

}  // namespace

std::string FilePath::dataFile() const { return directory + "/" + name + ".MDA"; }
std::string FilePath::indexFile() const { return directory + "/" + name + ".MIN"; }
std::string FilePath::schemaFile() const { return directory + "/" + name + ".json"; }

FilePath ParseFilePath(const std::string& argument) {
  FilePath path;
  path.given = argument;
  if (argument.empty()) UsageError("FILE is empty");
  if (argument.find('\\') != std::string::npos) {
    UsageError(argument +
               ": contains a backslash, which the library reads as a directory separator");
  }
  std::string base = argument;
  // Either file may stand for the block: data/ORDERS.MIN and data/ORDERS give the same result. One
  // extension is dropped, so A.MDA.MIN becomes A.MDA and is refused below for its dot.
  if (EndsWithExtension(base, ".MDA") || EndsWithExtension(base, ".MIN")) {
    base.resize(base.size() - 4);
  }
  const size_t slash = base.rfind('/');
  if (slash == std::string::npos) {
    path.directory = ".";
    path.name = base;
  } else {
    // For a slash at position 0 the substring would be empty, and the root directory would be
    // lost.
    path.directory = slash == 0 ? "/" : base.substr(0, slash);
    path.name = base.substr(slash + 1);
  }
  while (path.directory.size() > 1 && path.directory.back() == '/') path.directory.pop_back();
  if (path.name.empty()) UsageError(argument + ": names a directory, not a file block");
  if (path.name.size() > kMaxName) {
    UsageError(argument + ": the name \"" + path.name + "\" is " +
               std::to_string(path.name.size()) +
               " characters long; a file block name holds at most 12");
  }
  if (path.name.find('.') != std::string::npos) {
    UsageError(argument + ": the name \"" + path.name +
               "\" has an extension; the files always end in .MDA and .MIN");
  }
  // The cast matters for bytes above 127: isalpha is undefined for negative values other than EOF.
  if (path.directory.size() >= 2 && std::isalpha(static_cast<unsigned char>(path.directory[0])) &&
      path.directory[1] == ':') {
    UsageError(argument + ": a directory beginning with a drive letter (\"" +
               path.directory.substr(0, 2) + "\") is not used as written; add ./ in front");
  }
  if (path.directory.size() > kMaxDataPath) {
    UsageError(argument + ": the directory is " + std::to_string(path.directory.size()) +
               " characters long; the library keeps at most " + std::to_string(kMaxDataPath) +
               " (use a shorter or relative path)");
  }
  // The data path gets a separator, the name ".MDA": the whole must fit in 79 characters.
  if (path.directory.size() + 1 + path.name.size() + 4 > kMaxFileName) {
    // With the longest directory, 66 + 1 + 8 + 4 is exactly 79, so a name of 8 characters still
    // fits and one of 9 ends here.
    UsageError(argument + ": the file names would be longer than " + std::to_string(kMaxFileName) +
               " characters");
  }
  return path;
}

}  // namespace kestro_cli
