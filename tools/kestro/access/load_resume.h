// What `load --resume` does before it loads: it takes the place kept with the files' last commit,
// checks it against this load's options and input, passes over the rows that commit covers, and
// cuts the files back to it.
#pragma once

#include <cstdint>
#include <string>

#include "access/block.h"
#include "access/load_position.h"
#include "access/schema_files.h"

namespace kestro_cli {

// The rows a resume passes over: those the interrupted load took before its last commit.
struct PassedRows {
  int64_t rows = 0;
  int64_t line = 0;  // the last of them
};

// Refused (a usage error naming why) when the last commit has no place of a load, or its input
// or options are not this load's. All of it happens before the files are opened for writing,
// whose close would commit: a refused resume leaves that commit to resume from. `options` are
// this load's (a LoadPosition without a place); `reader` is at the start of the input.
PassedRows ResumeAtLastCommit(Block& block, InputReader& reader, const std::string& file,
                              const std::string& input, const LoadPosition& options);

}  // namespace kestro_cli
