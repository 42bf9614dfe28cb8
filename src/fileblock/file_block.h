// The FileBlock descriptor of one data file and its index file, its sections (0: the records,
// 1..8: the key indexes with their cursors), the library-wide list of file blocks, and the
// key-number check every key operation makes.
#pragma once

#include <cstdint>

#include "dosfile/commit_tag.h"
#include "dosfile/dos_file.h"
#include "fileblock/free_records.h"
#include "fileblock/geometry.h"
#include "frame/short_string.h"

struct Task;

namespace kestro::internal {

struct PageBuffer;
struct PageTable;

constexpr int kMaxDepth = 5;  // levels the cursor records

struct PathEntry {
  int32_t PageRef;
  uint8_t ItemIndex;  // 0..62
};

struct SectionInfo {
  int32_t FirstFree;  // head of the free chain; -1 when empty
  int32_t FreeCount;
  int32_t SlotCount;  // highest slot number ever allocated
  int32_t SlotSize;   // record length, or 62 x KeyLength + 816 for a key section
  int32_t Root;       // key sections: root page, 0 when the index is empty
  int32_t KeyTotal;
  uint8_t AllowDuplicates;
  bool HeaderDirty;
  bool CursorValid;
  int8_t KeyLength;               // 1..50
  int32_t SectionOffset;          // of this key's area within every row of the index file
  PathEntry Path[kMaxDepth + 1];  // [1..5], root first
  int8_t PathDepth;               // 0: outside the entries
};

}  // namespace kestro::internal

struct FileBlock {
  int16_t RecordLength;  // declared; copied into section 0 by create and rebuild
  int8_t KeyCount;       // declared, 0..8
  kestro::internal::ShortString<16> KeyDescription;  // per key: length 1..50, duplicates flag 0/1
  kestro::internal::DosFile DataFile;
  kestro::internal::DosFile IndexFile;
  int8_t FileKeyCount;  // keys in force for the files
  int32_t RowSize;      // bytes per index row: the sum of the key sections' SlotSize
  int32_t RowCount;     // rows 0..RowCount exist; never stored
  bool IsOpen;
  kestro::internal::SectionInfo Sections[kestro::internal::kMaxKeys + 1];
  Task* OwnerTask;
  FileBlock* Next;
  kestro::internal::PageBuffer*
      PoolBuffers;                         // the buffers holding its pages; kept by the page pool
  kestro::internal::PageTable* PoolPages;  // per key, page number to buffer; kept by the pool
  kestro::internal::FreeRecordSet FreeRecords;  // while open: the records on the free chain
  bool JournalWanted;                         // guard the files with a rollback journal while open
  kestro::internal::JournalState* Journal;    // while open with the journal
  kestro::internal::CommitTag LastCommitTag;  // of the last commit the files show (Length 0: none)
  bool WriteBehindWanted;                     // hold record writes in the record cache while open
};

namespace kestro::internal {

extern FileBlock* FileBlockList;  // every declared file block (api/library_state.cpp)

// Section s of a file block: 0 the records, 1..8 the key indexes.
inline SectionInfo& SectionOf(FileBlock* fb, int s) { return fb->Sections[s]; }
inline const SectionInfo& SectionOf(const FileBlock* fb, int s) { return fb->Sections[s]; }

void AppendFileBlock(FileBlock*& head, FileBlock* fb);
void UnlinkFileBlock(FileBlock*& head, FileBlock* fb);
// Compares against the list; never reads through the pointer.
bool IsListedFileBlock(const FileBlock* fb);

bool CheckKeyNumber(FileBlock* fb, int16_t keyNumber);

}  // namespace kestro::internal
