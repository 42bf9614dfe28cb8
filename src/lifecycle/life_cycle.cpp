// A file block's life: the declaration, creating new files, opening existing ones, flushing
// (dirty pages, then dirty headers), closing, rebuilding the headers from the data file alone,
// and disposal. It sits above the pages: the only code that writes a whole file block back.
#include "lifecycle/life_cycle.h"

#include <cstring>

#include "dosfile/file_names.h"
#include "dosfile/journal.h"
#include "fileblock/formats.h"
#include "fileblock/free_records.h"
#include "fileblock/slots.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "frame/task.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro::internal {
namespace {

bool DeclarationInvalid(int16_t keyCount, const ShortString<16>& description) {
  if (keyCount < 0 || keyCount > kMaxKeys) {
    SetError(ErrKeyCountRange);
    return true;
  }
  if (description.Length != 2 * keyCount) {
    SetError(ErrKeyDescLength);
    return true;
  }
  bool valid = true;
  for (int i = 1; i <= description.Length; ++i) {  // odd: key length, even: duplicates flag
    const uint8_t b = description.Bytes[i - 1];
    if (i % 2 == 1 ? (b < 1 || b > kMaxKeyLength) : b > 1) valid = false;
  }
  if (!valid) SetError(ErrKeyDescInvalid);
  return !valid;
}

// Cutting a long name to 79 characters can leave both files with one name; a file block whose
// index would then be written over its data is refused before a file is touched.
bool NamesClash(const FileBlock* fb) {
  return std::strcmp(fb->DataFile.Name, fb->IndexFile.Name) == 0;
}

// The checks create and rebuild make of the declaration before they touch a file.
bool RefuseDeclaration(const FileBlock* fb) {
  if (fb->RecordLength < 1) {
    SetError(ErrRecordLengthRange);
    return true;
  }
  if (fb->KeyCount > 0 && NamesClash(fb)) {
    SetError(ErrFileNamesClash);
    return true;
  }
  return false;
}

// Undo of a failed create: close the data file, delete what was made, report code.
void UndoCreate(FileBlock* fb, int16_t code) {
  DosClose(fb->DataFile);
  DeleteFiles(fb);
  SetError(code);
}

// Closes what a failed open opened, keeping the code of the failure.
void AbandonOpen(FileBlock* fb, bool indexOpen) {
  const int16_t code = LastError();
  if (indexOpen) DosClose(fb->IndexFile);
  DosClose(fb->DataFile);
  SetError(code);
}

void CloseDataFileWithError(FileBlock* fb) { AbandonOpen(fb, false); }

// After a file's last write of a close, create, rebuild or flush.
void SyncFile(DosFile& file) {
  if (SyncOnClose) DosSync(file);
}

// After a create of a file, so that its directory entry survives a crash too.
void SyncDirectoryOf(const DosFile& file) {
  if (SyncOnClose) DosSyncDirectory(file);
}

// Both files synced, the data file first: when power fails between the two, the index may have
// lost writes but the records it points at are on the device, so what is lost shows as an index
// that disagrees with its header or its records, never as records that silently went missing.
void SyncBothFiles(FileBlock* fb) {
  SyncFile(fb->DataFile);
  if (LastOk() && fb->FileKeyCount > 0) SyncFile(fb->IndexFile);
}

// Makes everything written so far the committed state. With a journal: what it holds is
// journaled (synced) and written through; both files are synced; only then is the journal
// emptied, so that at every step either the journal is live and describes the last commit, or
// the files on the device are the new one. (A commit writing forward journals what it holds as
// it is, and writes it after the header that names the new files.) Without: both files synced.
// The journal's header write that ends a commit carries its tag (Length 0: none).
void Commit(FileBlock* fb, const CommitTag& tag = {}) {
  JournalHeldForCommit(fb->Journal);
  if (LastOk()) SyncBothFiles(fb);
  if (LastOk()) CommitJournal(fb->Journal, SyncOnClose, tag);
  if (LastOk()) fb->LastCommitTag = tag;
}

// Before a commit writes records, pages and headers back: the committed images of what it will
// write (the headers, the records held behind and the dirty pages) go into the journal with one
// spill, read in few large reads, so that every write-back after it goes straight to the files,
// none of them held.
void PrepareCommit(FileBlock* fb) {
  if (fb->Journal == nullptr) return;
  WantCommittedImage(fb->DataFile, 0, kDataHeaderArea);
  WantHeldImages(fb->DataFile);  // the records written behind, written back first
  if (fb->FileKeyCount > 0) WantCommittedImage(fb->IndexFile, 0, static_cast<size_t>(fb->RowSize));
  WantDirtyPageImages(fb);
  PlanJournalCommit(fb->Journal);
  SpillJournal(fb->Journal);
}

// The data header (the key headers are written with the pages), then the commit.
void WriteHeadersAndCommit(FileBlock* fb, const CommitTag& tag) {
  WriteSectionHeader(fb, 0);
  if (LastOk()) Commit(fb, tag);
}

// Records written behind reach the data file before any page is written back, so that an index
// on disk never points past what the data file holds.
void WriteBackRecords(FileBlock* fb) {
  ResetStatus();
  DosWriteBack(fb->DataFile);
}

// A live journal left by a crash is rolled back before the files are read; the journal tells
// the tag of the last commit.
void RecoverFiles(FileBlock* fb) {
  RecoverJournal(fb->DataFile, &fb->IndexFile, SyncOnClose, LibraryOpenMode, fb->LastCommitTag);
}

// An open for writing of a file block that wants the journal starts guarding its files. One
// that does not want it changes the files unguarded: a tag kept beside them would outlive what
// it tells, so it goes from the disk (not when other opens may write the files, whose journal it
// may be); this open still tells it until its first commit.
void StartJournal(FileBlock* fb) {
  if (!DosCanWrite(fb->DataFile)) return;
  if (!fb->JournalWanted) {
    if (fb->LastCommitTag.Length > 0 && !fb->DataFile.OthersMayWrite) RemoveJournal(fb->DataFile);
    return;
  }
  fb->Journal = AttachJournal(fb->DataFile, fb->FileKeyCount > 0 ? &fb->IndexFile : nullptr,
                              SyncOnClose, fb->LastCommitTag);
}

// A file block opened for reading writes (and syncs) nothing at a close or checkpoint, unless
// something changed its data header in memory: that write then fails, as any write through such
// an open does, and the close or checkpoint says so.
bool WritesHeaders(const FileBlock* fb) {
  return DosCanWrite(fb->DataFile) || fb->Sections[0].HeaderDirty;
}

// Reads the key headers and rebuilds the index geometry; the index file is open.
void ReadKeySections(FileBlock* fb) {
  fb->RowCount = 0;
  fb->RowSize = 0;
  for (int k = 1; k <= fb->FileKeyCount; ++k) {
    SectionInfo& section = fb->Sections[k];
    section.SectionOffset = fb->RowSize;
    ReadSectionHeader(fb, k);
    if (!LastOk()) return;
    const int keyLength = KeyLengthForSlotSize(section.SlotSize);
    if (keyLength == 0) {
      SetError(ErrIndexLayout);
      return;
    }
    section.KeyLength = static_cast<int8_t>(keyLength);
    fb->RowSize += section.SlotSize;
    if (section.SlotCount > fb->RowCount) fb->RowCount = section.SlotCount;
    section.PathDepth = 0;
    section.HeaderDirty = false;
    section.CursorValid = false;
  }
}

}  // namespace

void NewFileBlock(FileBlock*& fb, Task* task, const ShortString<12>& name, int16_t recordLength,
                  int16_t keyCount, const ShortString<16>& keyDescription) {
  ResetStatus();
  if (DeclarationInvalid(keyCount, keyDescription)) return;
  if (!IsRegisteredTask(task)) {
    SetError(ErrBadHandle);
    return;
  }
  FileBlock* made = New<FileBlock>();
  fb = made;
  if (made == nullptr) {
    SetError(ErrNoFileBlockMemory);
    return;
  }
  made->RecordLength = recordLength;
  made->KeyCount = static_cast<int8_t>(keyCount);
  made->KeyDescription = keyDescription;
  made->OwnerTask = task;
  PathString base = PathString::From(task->DataPath.View());
  base.Append(name.View());
  SetDosFileName(made->DataFile, ForceExtension(base, kDataExtension));
  SetDosFileName(made->IndexFile, ForceExtension(base, kIndexExtension));
  AppendFileBlock(FileBlockList, made);
}

void CreateFileBlock(FileBlock* fb) {
  ResetStatus();
  if (RefuseDeclaration(fb)) return;
  if (fb->IsOpen) {
    CloseFileBlock(fb);
    if (!LastOk()) return;
  }
  RemoveJournal(fb->DataFile);  // a journal of the old files would be taken for theirs
  if (!LastOk()) return;
  fb->LastCommitTag = {};
  DosCreate(fb->DataFile);
  if (!LastOk()) return;
  SectionInfo& records = fb->Sections[0];
  records.FirstFree = -1;
  records.FreeCount = 0;
  records.SlotCount = 0;
  records.SlotSize = fb->RecordLength;
  fb->FileKeyCount = fb->KeyCount;
  DosWriteZeros(fb->DataFile, kDataHeaderArea);
  if (!LastOk()) return UndoCreate(fb, LastError());
  WriteSectionHeader(fb, 0);
  if (!LastOk()) return UndoCreate(fb, LastError());
  if (fb->FileKeyCount > 0) {
    CreateIndexFile(fb);
    if (!LastOk()) return UndoCreate(fb, LastError());
  }
  SyncFile(fb->DataFile);
  if (!LastOk()) return UndoCreate(fb, LastError());
  DosClose(fb->DataFile);
  if (!LastOk()) return UndoCreate(fb, ErrCreateCloseFailed);
  SyncDirectoryOf(fb->DataFile);  // both files were made in it
  if (!LastOk()) return UndoCreate(fb, LastError());
}

namespace {

// A header stays dirty until its write has succeeded, so a flush or close that fails here writes
// it again when it is retried.
void WriteDirtyKeyHeaders(FileBlock* fb) {
  for (int k = 1; k <= fb->FileKeyCount; ++k) {
    SectionInfo& section = fb->Sections[k];
    if (!section.HeaderDirty) continue;
    WriteSectionHeader(fb, k);
    if (!LastOk()) return;
    section.HeaderDirty = false;
  }
}

}  // namespace

void FlushFileBlock(FileBlock* fb) {
  FlushPages(fb);
  if (LastOk()) WriteDirtyKeyHeaders(fb);
}

void CreateIndexFile(FileBlock* fb) {
  // A new index replaces whatever pages of an earlier file an unfinished close left in the ring.
  ForgetFileBlock(fb);
  DosCreate(fb->IndexFile);
  if (!LastOk()) return;
  fb->RowSize = 0;
  for (int k = 1; k <= fb->KeyCount; ++k) {
    SectionInfo& section = fb->Sections[k];
    section.KeyLength = static_cast<int8_t>(fb->KeyDescription.Bytes[2 * k - 2]);
    section.SlotSize = SlotSizeFor(section.KeyLength);
    section.SectionOffset = fb->RowSize;
    fb->RowSize += section.SlotSize;
    section.FirstFree = -1;
    section.FreeCount = 0;
    section.SlotCount = 0;
    section.Root = 0;
    section.KeyTotal = 0;
    section.AllowDuplicates = fb->KeyDescription.Bytes[2 * k - 1];
    section.HeaderDirty = true;
  }
  DosWriteZeros(fb->IndexFile, static_cast<uint16_t>(fb->RowSize));  // row 0
  if (LastOk()) FlushFileBlock(fb);  // writes every key header, all of them dirty
  if (LastOk()) SyncFile(fb->IndexFile);
  if (!LastOk()) {
    const int16_t code = LastError();
    DosClose(fb->IndexFile);
    SetError(code);
    return;
  }
  DosClose(fb->IndexFile);
}

void DeleteFiles(FileBlock* fb) {
  ResetStatus();
  DosDelete(fb->DataFile);
  if (!LastOk()) return;
  if (fb->FileKeyCount > 0) DosDelete(fb->IndexFile);
  // Kept for compatibility: a failure to delete the index file is not reported, so a failed
  // create reports its own code, which callers act on, never that of its cleanup.
  ResetStatus();
}

void OpenFileBlock(FileBlock* fb) {
  ResetStatus();
  if (fb->IsOpen) return;
  if (fb->KeyCount > 0 && NamesClash(fb)) {
    SetError(ErrFileNamesClash);
    return;
  }
  RecoverFiles(fb);
  if (!LastOk()) return;
  DosOpen(fb->DataFile, LibraryOpenMode);
  if (!LastOk()) return;
  ReadSectionHeader(fb, 0);
  if (!LastOk()) return CloseDataFileWithError(fb);
  // Kept for compatibility: the key count is a signed byte, so a stored 128..255 counts as
  // negative and the file block opens without keys, as files written so have always opened.
  if (fb->FileKeyCount > kMaxKeys)
    SetError(ErrTooManyKeysInFile);
  else if (fb->Sections[0].SlotSize < 1)
    SetError(ErrRecordLengthRange);
  else if (fb->FileKeyCount > 0 && NamesClash(fb))
    SetError(ErrFileNamesClash);
  if (!LastOk()) return CloseDataFileWithError(fb);
  fb->Sections[0].HeaderDirty = false;
  if (fb->FileKeyCount > 0) {
    DosOpen(fb->IndexFile, LibraryOpenMode);
    if (!LastOk()) return CloseDataFileWithError(fb);
    ReadKeySections(fb);
    if (!LastOk()) return AbandonOpen(fb, true);
  } else {
    fb->RowCount = 0;
    fb->RowSize = 0;
  }
  StartJournal(fb);
  if (!LastOk()) return AbandonOpen(fb, fb->FileKeyCount > 0);
  DosSetWriteBehind(fb->DataFile, fb->WriteBehindWanted);
  ForgetFreeRecords(fb);  // the chain is that of the files just opened
  fb->IsOpen = true;
}

namespace {

// Closes both files once everything is written and synced; ok when both closes succeeded. The
// descriptors are released either way.
bool CloseBothFiles(FileBlock* fb) {
  bool ok = true;
  if (fb->FileKeyCount > 0) {
    ResetStatus();
    DosClose(fb->IndexFile);
    ok = LastOk();
  }
  ResetStatus();
  DosClose(fb->DataFile);
  return ok && LastOk();
}

}  // namespace

void CloseFileBlock(FileBlock* fb) {
  ResetStatus();
  if (!fb->IsOpen) return;
  // Every write is attempted, whatever an earlier one did. A close whose writes or syncs did not
  // all succeed leaves the file block open with what it could not write still dirty, so that a
  // retry (or a disposal's close) writes the rest; released, those pages would be lost.
  PrepareCommit(fb);
  const bool prepared = LastOk();
  WriteBackRecords(fb);
  bool written = prepared && LastOk();
  FlushFileBlock(fb);
  written = written && LastOk();
  if (WritesHeaders(fb)) {
    WriteSectionHeader(fb, 0);
    written = written && LastOk();
    if (written) {
      Commit(fb);
      written = LastOk();
    }
  }
  // An open for reading only can never write what it holds: it is closed all the same.
  if (!written && DosCanWrite(fb->DataFile)) {
    SetError(ErrCloseFailed);
    return;
  }
  DetachJournal(fb->Journal, written);
  const bool closed = CloseBothFiles(fb);
  ForgetFreeRecords(fb);
  fb->IsOpen = false;
  if (closed && written) {
    ResetStatus();
  } else {
    SetError(ErrCloseFailed);
  }
}

void FlushOpenFileBlock(FileBlock* fb, const CommitTag& tag) {
  ResetStatus();
  if (tag.Length > 0 && fb->Journal == nullptr) return SetError(ErrCommitTagNoJournal);
  if (!fb->IsOpen) return;
  // A checkpoint, not a close: the pages stay in the pool, clean, for the work that follows.
  PrepareCommit(fb);
  if (LastOk()) WriteBackRecords(fb);
  if (LastOk()) WriteBackPages(fb);
  if (LastOk()) WriteDirtyKeyHeaders(fb);
  if (LastOk() && WritesHeaders(fb)) WriteHeadersAndCommit(fb, tag);
}

// With the journal, the journal's: a commit whose flush failed after its commit point is finished
// by the next write, which the file block does not see.
const CommitTag& ShownCommitTag(const FileBlock* fb) {
  return fb->Journal != nullptr ? LastCommitTagOf(fb->Journal) : fb->LastCommitTag;
}

void SetWriteBehind(FileBlock* fb, bool on) {
  ResetStatus();
  if (fb->IsOpen) {
    DosSetWriteBehind(fb->DataFile, on);  // off: what is held is written back first
    if (!LastOk()) return;
  }
  fb->WriteBehindWanted = on;
}

void CloseEachFileBlock() {
  int16_t first = 0;
  for (FileBlock* fb = FileBlockList; fb != nullptr; fb = fb->Next) {
    CloseFileBlock(fb);
    if (first == 0) first = LastError();
  }
  if (first != 0) SetError(first);
}

void OpenRebuild(FileBlock* fb) {
  ResetStatus();
  if (RefuseDeclaration(fb)) return;
  if (fb->IsOpen) {
    CloseFileBlock(fb);
    if (!LastOk()) return;
  }
  RecoverFiles(fb);  // the rebuild starts from the last commit
  if (!LastOk()) return;
  DosOpen(fb->DataFile, LibraryOpenMode);
  if (!LastOk()) return;
  int32_t size = 0;
  DosFileSize(fb->DataFile, size);
  if (!LastOk()) return CloseDataFileWithError(fb);
  SectionInfo& records = fb->Sections[0];
  records.FirstFree = -1;
  records.FreeCount = 0;
  // A file shorter than its header area holds no record.
  records.SlotCount = size > kDataHeaderArea ? (size - kDataHeaderArea) / fb->RecordLength : 0;
  records.SlotSize = fb->RecordLength;
  fb->FileKeyCount = fb->KeyCount;
  WriteSectionHeader(fb, 0);
  if (LastOk()) SyncFile(fb->DataFile);
  if (!LastOk()) return CloseDataFileWithError(fb);
  if (fb->FileKeyCount > 0) {
    CreateIndexFile(fb);
    if (LastOk()) SyncDirectoryOf(fb->IndexFile);  // the index file may be new
    if (!LastOk()) return CloseDataFileWithError(fb);
  }
  DosClose(fb->DataFile);
  if (!LastOk()) return;
  OpenFileBlock(fb);
}

void DisposeFileBlock(FileBlock*& fb) {
  CloseFileBlock(fb);
  // A disposal frees the file block whatever its close reported: one that could not write
  // everything back gives up what is left and releases its files.
  if (fb->IsOpen) {
    DetachJournal(fb->Journal, false);  // left live: the next open rolls back to the last commit
    CloseBothFiles(fb);
    ForgetFreeRecords(fb);
    fb->IsOpen = false;
  }
  ForgetFileBlock(fb);  // no buffer may name the file block once it is freed
  UnlinkFileBlock(FileBlockList, fb);
  Delete(fb);
  fb = nullptr;
}

}  // namespace kestro::internal
