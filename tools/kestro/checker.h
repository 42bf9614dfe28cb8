// The full check of a file block: reads everything once and collects every problem it finds.
// Headers against the file lengths, the record free chain, each key's free page chain, each
// index page by page (order, occupancy, counts, KeyTotal, equal depth, no page reached twice,
// no page slot lost), and, with a schema, records against index entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema.h"
#include "store.h"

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
};

CheckReport CheckFileBlock(const Store& store, const std::optional<Schema>& schema);

// The height of an index: the pages on the path from the root down its first pointers.
int IndexHeight(FileBlockHandle fb, int key, int32_t root);

}  // namespace kestro_cli
