// Deletion of one entry from a key index, replacing an inner entry by its predecessor and
// repairing underflow by borrowing from or merging with a sibling.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

void RemoveKey(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key);

}  // namespace kestro::internal
