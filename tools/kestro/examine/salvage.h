// Reading the records of a damaged file block without trusting its index: every whole record
// the data file holds (past its header's count too, as a crash leaves them), with the free ones
// told apart only when the free chain checks out. When the files do not open (a writer holds
// them, an index file is missing or damaged), they are copied into a scratch directory and opened
// there (made anew without keys when even the copy does not open), so the originals are never
// written; the scratch directory goes with the Salvage, also when making it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"

namespace kestro_cli {

class Salvage {
 public:
  Salvage(const FilePath& path, const std::optional<Schema>& schema);
  ~Salvage();
  Salvage(const Salvage&) = delete;
  Salvage& operator=(const Salvage&) = delete;

  const kestro::FileBlock& fb() const { return block_->fb(); }
  int32_t recordLength() const { return recordLength_; }
  int32_t records() const { return records_; }  // whole records in the data file
  bool isFree(int32_t n) const { return n < static_cast<int32_t>(free_.size()) && free_[n]; }
  const std::vector<int32_t>& freeChain() const { return chain_; }
  const std::vector<kestro::KeySpec>& keys() const { return keys_; }
  const std::vector<std::string>& notes() const { return notes_; }  // what could not be trusted

 private:
  // A scratch directory, removed with what it holds when it goes (before the members that
  // follow it are made, after they are gone).
  struct Scratch {
    std::string path;
    ~Scratch();
  };
  // Copies the files into the scratch directory and opens the copy as it is; false when it does
  // not open. RebuildCopy then makes the copy's data header anew, without keys.
  bool OpenCopy(const FilePath& path);
  void RebuildCopy();

  Scratch scratch_;
  FilePath copy_;  // the copy of the files in scratch_
  std::unique_ptr<Block> block_;
  int32_t recordLength_ = 0;
  int32_t records_ = 0;
  std::vector<bool> free_;
  std::vector<int32_t> chain_;
  std::vector<kestro::KeySpec> keys_;
  std::vector<std::string> notes_;
};

}  // namespace kestro_cli
