// Record operations on the data file of an open file block, by record number.
#pragma once

#include <cstdint>

#include "fileblock/file_block.h"

namespace kestro::internal {

void AddRecord(FileBlock* fb, int32_t& n, const void* buffer);
void GetRecord(FileBlock* fb, int32_t n, void* buffer);
void PutRecord(FileBlock* fb, int32_t n, const void* buffer);
void DeleteRecord(FileBlock* fb, int32_t n);
void GetBlock(FileBlock* fb, int32_t first, int32_t count, void* buffer, int32_t& got);
void GetRecordInfo(FileBlock* fb, int32_t n, int32_t& offset, int32_t& length, int16_t& handle);

}  // namespace kestro::internal
