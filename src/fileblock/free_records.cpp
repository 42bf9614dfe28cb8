// The set of free records: a bitmap over the record numbers, built by walking the free chain of
// section 0 and kept in step by the record operations.
#include "fileblock/free_records.h"

#include <algorithm>
#include <cstring>

#include "dosfile/dos_file.h"
#include "fileblock/file_block.h"
#include "fileblock/formats.h"
#include "fileblock/slots.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

bool FreeRecordSet::Contains(int32_t n) const {
  const int64_t word = n / 64;
  return n >= 0 && word < wordCount_ && (words_[word] >> (n % 64) & 1) != 0;
}

bool FreeRecordSet::Reserve(int32_t n) {
  const int64_t needed = int64_t{n} / 64 + 1;
  if (needed <= wordCount_) return true;
  // Doubling keeps a walk of a long chain to a few dozen copies.
  const int64_t count = std::max(needed, wordCount_ * 2);
  auto* grown = static_cast<uint64_t*>(AllocateZeroed(static_cast<size_t>(count) * 8));
  if (grown == nullptr) return false;
  if (wordCount_ > 0) std::memcpy(grown, words_, static_cast<size_t>(wordCount_) * 8);
  Release(words_);
  words_ = grown;
  wordCount_ = count;
  return true;
}

void FreeRecordSet::Insert(int32_t n) { words_[n / 64] |= uint64_t{1} << (n % 64); }

void FreeRecordSet::Erase(int32_t n) {
  if (Contains(n)) words_[n / 64] &= ~(uint64_t{1} << (n % 64));
}

void FreeRecordSet::Clear() {
  Release(words_);
  words_ = nullptr;
  wordCount_ = 0;
  Built = false;
  Head = -1;
  Count = 0;
}

void FreeRecordSet::TakeFrom(FreeRecordSet& other) {
  Clear();
  std::swap(words_, other.words_);
  std::swap(wordCount_, other.wordCount_);
  Built = other.Built;
  Head = other.Head;
  Count = other.Count;
  other.Clear();
}

namespace {

bool InStep(const FreeRecordSet& set, const SectionInfo& records) {
  return set.Built && set.Head == records.FirstFree && set.Count == records.FreeCount;
}

void MarkInStep(FreeRecordSet& set, const SectionInfo& records) {
  set.Head = records.FirstFree;
  set.Count = records.FreeCount;
}

// Walks the chain from its head into walked; false (status set) when it is refused.
bool WalkChain(FileBlock* fb, FreeRecordSet& walked) {
  const SectionInfo& records = fb->Sections[0];
  int32_t links = 0;
  for (int32_t n = records.FirstFree; n != -1; ++links) {
    if (!IsSlotInUse(fb, 0, n) || links >= records.FreeCount || walked.Contains(n)) {
      SetError(ErrDosIo);  // a damaged chain: out of the records, in a circle, or too long
      return false;
    }
    if (!walked.Reserve(n)) {
      SetError(ErrNoFileBlockMemory);
      return false;
    }
    walked.Insert(n);
    uint8_t link[kFreeLinkSize];
    DosReadAt(fb->DataFile, SlotPosition(fb, 0, n), kFreeLinkSize, link);
    if (!LastOk()) return false;
    n = DecodeFreeLink(link);
  }
  return true;
}

}  // namespace

bool KnowFreeRecords(FileBlock* fb) {
  FreeRecordSet& set = fb->FreeRecords;
  const SectionInfo& records = fb->Sections[0];
  if (InStep(set, records)) return true;
  FreeRecordSet walked;  // built aside, so that a refused walk leaves no set behind
  if (!WalkChain(fb, walked)) {
    set.Clear();
    return false;
  }
  walked.Built = true;
  MarkInStep(walked, records);
  set.TakeFrom(walked);
  return true;
}

bool IsFreeRecord(const FileBlock* fb, int32_t n) { return fb->FreeRecords.Contains(n); }

bool ReserveFreeRecord(FileBlock* fb, int32_t n) {
  FreeRecordSet& set = fb->FreeRecords;
  return !set.Built || set.Reserve(n);
}

void NoteRecordFreed(FileBlock* fb, int32_t n) {
  FreeRecordSet& set = fb->FreeRecords;
  if (!set.Built) return;
  set.Insert(n);
  MarkInStep(set, fb->Sections[0]);
}

void NoteRecordTaken(FileBlock* fb, int32_t n) {
  FreeRecordSet& set = fb->FreeRecords;
  if (!set.Built) return;
  set.Erase(n);
  MarkInStep(set, fb->Sections[0]);
}

void ForgetFreeRecords(FileBlock* fb) { fb->FreeRecords.Clear(); }

}  // namespace kestro::internal
