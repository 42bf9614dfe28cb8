// Insertion of one entry into a key index, relieving a full page through one neighbour or by a
// 31/1/31 split, and growing a new root.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

void InsertKey(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key);

}  // namespace kestro::internal
