// One key index walked from its root through the examination extensions, for what the library's
// own verifier cannot see: the entries themselves (to compare them with the records), pages
// that lie beyond the end of the index file, pages that are both in the tree and on the free
// page chain, and page slots that are neither. Order, occupancy, depth and counts are the
// verifier's (KestroVerifyIndex); the walk only stops where they make going on unsafe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "examine/walk.h"
#include "kestro.hpp"

namespace kestro_cli {

struct WalkedEntry {
  std::string key;
  int32_t ref = 0;
};

class IndexWalk {
 public:
  // pagesInFile: the page rows the index file holds; freePages: the key's free page chain.
  IndexWalk(const kestro::FileBlock& fb, int key, const KestroSectionInfo& info,
            int32_t pagesInFile, const FreeChain& freePages, bool collect);

  // Walks the tree once and reports each problem through add.
  void Run(const std::function<void(const std::string&)>& add);

  const std::vector<WalkedEntry>& entries() const { return entries_; }
  int64_t entryCount() const { return entryCount_; }
  int32_t pagesReached() const { return pagesReached_; }
  int height() const { return leafDepth_ < 0 ? 0 : leafDepth_; }
  bool complete() const { return !readFailed_; }  // every page of the tree was read

 private:
  void Walk(int32_t page, int depth, const std::string& from);
  void CheckEveryPageAccounted();
  bool IsFree(int32_t page) const;

  const kestro::FileBlock& fb_;
  int key_;
  KestroSectionInfo info_;
  int32_t inFile_;  // pages 1..inFile_ lie within the index file
  std::vector<bool> free_;
  bool freeKnown_;
  bool collect_;
  std::function<void(const std::string&)> add_;
  std::vector<bool> reached_;
  std::vector<WalkedEntry> entries_;
  int64_t entryCount_ = 0;
  int32_t pagesReached_ = 0;
  int leafDepth_ = -1;
  bool readFailed_ = false;
};

// The height of an index: the pages on the path from the root down its first pointers.
int IndexHeight(const kestro::FileBlock& fb, int key, int32_t root);

}  // namespace kestro_cli
