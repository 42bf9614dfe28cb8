// Ranks: an entry's position (from 1) in its index, found in one descent through the counts.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

void KeyToRank(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key, int32_t& rank);
void RankToKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key, int32_t rank);

}  // namespace kestro::internal
