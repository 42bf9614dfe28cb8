// load --format kestro: restoring a full-fidelity dump (examine/full_dump.h holds its format).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "base/file_path.h"

namespace kestro_cli {

// Restores a dump into a new file block (created from the dump, with its schema) or an empty one
// of the same declaration, and prints what it restored (json: as one JSON object). A restore that
// fails leaves the target as it was. Returns the exit code.
int LoadFullDump(std::istream& in, const std::string& source, const FilePath& path,
                 int64_t checkpoint, bool json);

}  // namespace kestro_cli
