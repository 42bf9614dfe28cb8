// The cursor of a key index (Path, PathDepth, CursorValid in its SectionInfo): the descent that
// places it, its two steps, and the exact and at-or-after lookups built on them.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro {

void FindPath(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void StepNext(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void StepPrev(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);

void FindKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);    // BTFINDKEY
void SearchKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);  // BTSEARCHKEY

}  // namespace kestro
