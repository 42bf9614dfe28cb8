// The cursor of a key index (Path, PathDepth, CursorValid in its SectionInfo): the descent that
// places it, its two steps, the exact and at-or-after lookups built on them, and the navigation
// of the exported key operations: next and previous entry, lookups by key and data reference,
// the existence test, counting and emptying an index.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

// Delivers an entry to the caller: the item's key (at most 50 bytes) and its data reference.
void DeliverItem(const ItemView& item, int32_t& dataRef, Key& key);

void FindPath(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void StepNext(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void StepPrev(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);

void FindKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);    // BTFINDKEY
void SearchKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);  // BTSEARCHKEY

void ClearKey(FileBlock* fb, int16_t keyNumber);
void NextKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void PrevKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void FindKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key, int16_t mode);
void SearchKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
bool KeyExists(FileBlock* fb, int16_t keyNumber, int32_t dataRef, const Key& key);
void DeleteAllKeys(FileBlock* fb, int16_t keyNumber);

}  // namespace kestro::internal
