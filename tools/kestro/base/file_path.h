// The FILE argument of every command: its directory becomes the task's data path and its last
// part the file block's name (at most 12 bytes, .MDA or .MIN stripped). Names the library would
// change (cut, re-extended, or with a backslash it reads as a separator) are refused; a directory
// of any length is reached (see LibraryDataPath).
#pragma once

#include <string>

namespace kestro_cli {

struct FilePath {
  std::string given;               // as the user wrote it, for messages
  std::string directory;           // data path, without a trailing slash ("." for none)
  std::string name;                // file block name, 1..12 bytes
  std::string dataFile() const;    // directory/name.MDA
  std::string indexFile() const;   // directory/name.MIN
  std::string schemaFile() const;  // directory/name.json, where create --schema keeps it
};

// Throws a usage error for a name the library could not use as it stands.
FilePath ParseFilePath(const std::string& argument);

// The data path to give the library for the directory: the directory itself when it fits the
// library's limits (66 bytes, and 79 for the file names), else a short alias of it.
std::string LibraryDataPath(const FilePath& path);

}  // namespace kestro_cli
