// The sorted bottom-up build of an empty key index: entries given in any order are sorted (see
// entry_sort.h), then written as pages from the left: every leaf holds the chosen number of
// items but the last two, which share what is left so that both hold 31..62, and each level
// above is built the same way from the entries that separate the pages below, with exact
// counts. The key header is set last; until then the index stays empty, and any failure leaves
// it empty and sound.
#pragma once

#include <cstdint>

#include "btree/entry_sort.h"
#include "btree/key_order.h"
#include "fileblock/file_block.h"
#include "kestro.h"

namespace kestro::internal {

constexpr int32_t kDefaultSortMemory = 256 * 1024 * 1024;

struct Shape;

class IndexBuild {
 public:
  // fillItems: items per page, 31..62 (others are taken as 62); memoryBytes: the sort's budget
  // (0 or less: the default).
  IndexBuild(FileBlock* fb, int16_t key, int32_t fillItems, int64_t memoryBytes);

  FileBlock* Owner() const { return fb_; }
  int16_t KeyNumber() const { return key_; }

  // Adds one entry; the key is shortened to the index's key length. A failure (a run that
  // cannot be written, no memory) fails the whole build: every later call reports its code.
  void Add(int32_t dataRef, Key& key);
  // Calls visit for every entry that is equal, in the index's order, to another one.
  void ListDuplicates(KestroBuildVisit visit, void* context);
  // Writes the index from the entries that keep (null: all) accepts. The index must be empty.
  void Finish(KestroBuildFilter keep, void* context);
  // Deletes the scratch files; reports the first failure.
  void RemoveScratch() { sort_.RemoveRuns(); }

 private:
  bool Failed();
  bool Accepts(const uint8_t* entry) const;
  bool CountAccepted(int64_t& accepted);
  bool WriteTree(const Shape& shape, int32_t& root);

  FileBlock* fb_;
  int16_t key_;
  int32_t fill_;
  EntrySort sort_;
  int16_t failure_ = 0;
  KestroBuildFilter keep_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace kestro::internal
