// A file block's life: declaration, create, open, flush, close, rebuild and disposal.
#pragma once

#include <cstdint>

#include "fileblock/file_block.h"
#include "frame/short_string.h"

namespace kestro::internal {

// Whether close, create, rebuild and flush make the files durable (fdatasync of each file after
// its last write, and of the directory after a create). On unless an application turns it off.
// Defined in api/library_state.cpp.
extern bool SyncOnClose;

// The checks and allocation of BTNEWFILEBLOCK; fb is written only on allocation (null on failure).
void NewFileBlock(FileBlock*& fb, Task* task, const ShortString<12>& name, int16_t recordLength,
                  int16_t keyCount, const ShortString<16>& keyDescription);
void CreateFileBlock(FileBlock* fb);
void OpenFileBlock(FileBlock* fb);
void OpenRebuild(FileBlock* fb);
void CloseFileBlock(FileBlock* fb);
void CloseEachFileBlock();
// Writes the records held behind, every dirty page and both headers of an open file block back,
// and syncs them when SyncOnClose holds; the files stay open and the pool keeps the pages, clean.
// Stops at the first failure with its code. A closed file block: success, nothing written. With a
// tag (Length above 0), the commit carries it; a file block without a journal is refused with
// ErrCommitTagNoJournal before anything is written.
void FlushOpenFileBlock(FileBlock* fb, const CommitTag& tag = {});
// The tag of the last commit the files show (Length 0: none).
const CommitTag& ShownCommitTag(const FileBlock* fb);
// Holds the file block's record writes in the record cache (on) or writes them through (off), at
// once when it is open and from every later open; turning it off writes what is held back first,
// and when that fails nothing changes.
void SetWriteBehind(FileBlock* fb, bool on);
void DisposeFileBlock(FileBlock*& fb);  // ends with the status reset

// Writes every dirty page of fb back, then every dirty key header: the index file is consistent
// on disk afterwards. Stops at the first failure.
void FlushFileBlock(FileBlock* fb);

void CreateIndexFile(FileBlock* fb);
void DeleteFiles(FileBlock* fb);

}  // namespace kestro::internal
