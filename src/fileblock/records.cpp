// Record operations: records are SlotSize bytes of section 0, numbered from 1, placed at
// 256 + (n - 1) x SlotSize of the data file. A record on the free chain is neither freed again
// nor written over, and the chain an add takes from must be sound (fileblock/free_records.h).
#include "fileblock/records.h"

#include <cstdint>
#include <limits>

#include "fileblock/free_records.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int64_t kLargestTransfer = 65535;           // one DOS read moves at most this many bytes
constexpr int64_t kPositionLimit = int64_t{1} << 31;  // DOS positions are signed 32-bit

uint16_t RecordBytes(const FileBlock* fb) {
  return static_cast<uint16_t>(fb->Sections[0].SlotSize);
}

// A record that would end past what a DOS position can reach (2 GiB) cannot be read back whole.
bool EndsPastLastPosition(const FileBlock* fb, int32_t n) {
  return SlotPosition(fb, 0, n) + fb->Sections[0].SlotSize > kPositionLimit;
}

// Gives back the record number a failed add took. One from the free chain goes back on it; its
// link is written again first, since a short write may have overwritten it (a slot whose link
// cannot be restored stays out of the chain, counted as a record, rather than break the chain).
void GiveRecordBack(FileBlock* fb, int32_t n, const SectionInfo& before) {
  const KeepStatus failure;
  SectionInfo& section = fb->Sections[0];
  if (before.FirstFree == -1) {
    section.SlotCount = before.SlotCount;
  } else {
    ResetStatus();
    WriteFreeLink(fb, n, section.FirstFree, 0);
    if (LastOk()) {
      section.FirstFree = before.FirstFree;
      section.FreeCount = before.FreeCount;
    }
  }
}

// After an add, done or given back: the record is free again exactly when it heads the chain.
void NoteAddOutcome(FileBlock* fb, int32_t n) {
  if (fb->Sections[0].FirstFree == n) {
    NoteRecordFreed(fb, n);
  } else {
    NoteRecordTaken(fb, n);
  }
}

}  // namespace

void AddRecord(FileBlock* fb, int32_t& n, const void* buffer) {
  ResetStatus();
  const SectionInfo before = fb->Sections[0];
  // A damaged chain could hand one number out twice: it is walked before the first take.
  if (before.FirstFree != -1 && !KnowFreeRecords(fb)) return;
  int32_t taken = 0;
  AllocateSlot(fb, taken, 0);
  if (!LastOk()) return;
  if (EndsPastLastPosition(fb, taken)) {
    SetError(ErrDosIo);
    fb->Sections[0].SlotCount = before.SlotCount;  // nothing was written
    if (before.FirstFree != -1) fb->Sections[0] = before;
    return;
  }
  WriteRecord(fb, taken, buffer);
  if (!LastOk()) GiveRecordBack(fb, taken, before);
  NoteAddOutcome(fb, taken);
  if (LastOk()) n = taken;  // a failed add leaves the caller's n as it was
}

void GetRecord(FileBlock* fb, int32_t n, void* buffer) {
  ResetStatus();
  DosReadCachedAt(fb->DataFile, SlotPosition(fb, 0, n), RecordBytes(fb), buffer);
}

void PutRecord(FileBlock* fb, int32_t n, const void* buffer) {
  ResetStatus();
  // Only 1..SlotCount can be free; other numbers need no look at the chain.
  if (IsSlotInUse(fb, 0, n)) {
    if (!KnowFreeRecords(fb)) return;
    if (IsFreeRecord(fb, n)) return SetError(ErrRecordFree);  // its link would be lost
  }
  WriteRecord(fb, n, buffer);
}

void DeleteRecord(FileBlock* fb, int32_t n) {
  ResetStatus();
  // Only a record number that was handed out may join the free chain: any other would be given
  // out later as a record that does not exist, or link bytes of the header area.
  if (!IsSlotInUse(fb, 0, n)) {
    SetError(ErrRecordNumber);
    return;
  }
  if (!KnowFreeRecords(fb)) return;
  // Freed twice, a record would head the chain twice and two adds would get its number.
  if (IsFreeRecord(fb, n)) return SetError(ErrRecordFree);
  if (!ReserveFreeRecord(fb, n)) return SetError(ErrNoFileBlockMemory);
  FreeSlot(fb, n, 0);
  if (LastOk()) NoteRecordFreed(fb, n);
}

void GetBlock(FileBlock* fb, int32_t first, int32_t count, void* buffer, int32_t& got) {
  ResetStatus();
  if (count < 0) {  // a negative run holds no record
    got = 0;
    return;
  }
  const int32_t recordSize = fb->Sections[0].SlotSize;
  const int64_t size = int64_t{count} * recordSize;
  if (size > kLargestTransfer) {
    SetError(ErrBlockTooLarge);
    return;
  }
  DosSeek(fb->DataFile, SlotPosition(fb, 0, first));
  if (!LastOk()) return;
  uint16_t moved = 0;
  DosReadSome(fb->DataFile, buffer, static_cast<uint16_t>(size > 0 ? size : 0), moved);
  if (!LastOk()) return;
  // Kept for compatibility: a trailing partial record is read into the buffer but not counted.
  got = recordSize > 0 ? moved / recordSize : 0;
}

void GetRecordInfo(FileBlock* fb, int32_t n, int32_t& offset, int32_t& length, int16_t& handle) {
  ResetStatus();
  const int64_t position = SlotPosition(fb, 0, n);
  // A place that a 32-bit file position cannot name is refused, never handed out wrapped.
  if (position > std::numeric_limits<int32_t>::max() ||
      position < std::numeric_limits<int32_t>::min()) {
    SetError(ErrDosIo);
    return;
  }
  offset = static_cast<int32_t>(position);
  length = fb->Sections[0].SlotSize;
  handle = fb->DataFile.Handle;
}

}  // namespace kestro::internal
