// The state one deletion shares across the levels of its path, and the repair of a page that
// fell to 30 items: borrowing from a sibling through the parent, or merging with it.
#pragma once

#include <cstdint>

#include "btree/counts.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

struct RemovalState {
  FileBlock* Fb;
  int16_t KeyNumber;
  // Set by the step that last took an item out of a page: that page now holds fewer than 31.
  bool Underflow = false;
  // Pages that left the tree, in the order they left it; released once the tree is whole.
  int32_t Released[kMaxDepth + 1] = {};
  int ReleasedCount = 0;
};

// Repairs child, the page at pointer j of parent, which holds 30 items: case A takes the right
// sibling, case B (only for the last pointer) the left one. The sibling gives (n - 30) div 2
// entries through the parent, or, holding 31, is merged with the child into the left page of the
// two, and the right page is queued for release. False with the status set when a page cannot
// be read.
bool RepairUnderflow(RemovalState& state, int32_t parent, int32_t child, int j);

}  // namespace kestro::internal
