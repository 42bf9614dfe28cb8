// The full check of a file block: reads everything once and collects every problem it finds.
// Headers against the file lengths (which also tells a file block that was not closed), the
// record free chain, each key's free page chain, each index through the library's verifier and
// the walk of what only the files show (pages beyond the file, pages both free and in the tree,
// page slots lost), and, with a schema, records against index entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"
#include "examine/index_walk.h"

namespace kestro_cli {

struct Problem {
  std::string where;  // "data file", "records", "key 2 (name)", ...
  std::string message;
};

struct KeySummary {
  int number = 0;
  std::string name;
  int64_t entries = 0;  // entries reached by the walk
  int32_t pages = 0;    // pages reached
  int height = 0;
};

struct CheckReport {
  std::vector<Problem> problems;
  int64_t problemCount = 0;  // problems may hold fewer: long runs are summarised
  int32_t records = 0;       // records in use
  int32_t freeRecords = 0;
  std::vector<KeySummary> keys;
  bool schemaChecked = false;
  bool closedCleanly = true;  // no file is longer than its headers count
};

CheckReport CheckFileBlock(Block& block, const std::optional<Schema>& schema);

}  // namespace kestro_cli
