// A file block's life: declaration, create, open, close, rebuild and disposal.
#pragma once

#include <cstdint>

#include "fileblock/file_block.h"
#include "frame/short_string.h"

namespace kestro {

// The checks and allocation of BTNEWFILEBLOCK; fb is written only on allocation (null on failure).
void NewFileBlock(FileBlock*& fb, Task* task, const ShortString<12>& name, int16_t recordLength,
                  int16_t keyCount, const ShortString<16>& keyDescription);
void CreateFileBlock(FileBlock* fb);
void OpenFileBlock(FileBlock* fb);
void OpenRebuild(FileBlock* fb);
void CloseFileBlock(FileBlock* fb);
void CloseEachFileBlock();
void DisposeFileBlock(FileBlock*& fb);  // ends with the status reset

// Writes every dirty page of fb back, then every dirty key header: the index file is consistent
// on disk afterwards. Stops at the first failure.
void FlushFileBlock(FileBlock* fb);

void CreateIndexFile(FileBlock* fb);
void DeleteFiles(FileBlock* fb);

}  // namespace kestro
