// Cursor navigation and lookups by key and data reference, the existence test, counting and
// emptying an index.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "fileblock/file_block.h"

namespace kestro {

void ClearKey(FileBlock* fb, int16_t keyNumber);
void NextKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void PrevKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
void FindKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key, int16_t mode);
void SearchKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key);
bool KeyExists(FileBlock* fb, int16_t keyNumber, int32_t dataRef, const Key& key);
void DeleteAllKeys(FileBlock* fb, int16_t keyNumber);

}  // namespace kestro
