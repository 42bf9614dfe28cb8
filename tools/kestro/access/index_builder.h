// Building every index of a file block from scratch with the library's sorted build: the
// entries are handed over in any order, each index is then written bottom-up in full pages. The
// records that adding keys one record at a time in record order would refuse (a key already held
// in a unique index by an earlier record that was kept) are found first, so that the indexes come
// out exactly as those insertions would leave them, only faster and fuller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"

namespace kestro_cli {

// A record the indexes leave out, and why: the first key (from 1) that refused it.
struct Refusal {
  int key = 0;
  std::string value;  // the key's bytes, cut to the key's length
};

class IndexBuilder {
 public:
  // Starts a build of every index of the block; each must be empty. The sort's memory (the
  // tool's --sort-memory) is shared among the keys.
  explicit IndexBuilder(Block& block);
  // The keys of record n computed from its fields through the schema.
  void AddRecord(const Schema& schema, int32_t n, const uint8_t* record);
  // One entry of index `key` (from 1); the value is cut to the key's length.
  void Add(int key, std::string_view value, int32_t record);
  // The records to leave out, by record number.
  std::map<int32_t, Refusal> Refusals();
  // Writes every index from its entries, leaving out the records given; the builds end.
  void Finish(const std::map<int32_t, Refusal>& refused);

 private:
  Block& block_;
  std::vector<kestro::KeySpec> keys_;
  std::vector<kestro::IndexBuild> builds_;  // [k - 1]
};

// Whether the block holds nothing yet: no live record and every index empty, so that a command
// that fills it may build its indexes in one pass.
bool HoldsNothing(const Block& block);

}  // namespace kestro_cli
