// The records on the free chain of an open file block, held as a set so that a record that is
// free is never freed again nor written over, and so that two adds never get one number. The set
// is built by one walk of the chain the first time a record operation needs it, and is then kept
// in step by every add and delete; closing or opening the file block forgets it.
#pragma once

#include <cstdint>

struct FileBlock;

namespace kestro::internal {

// One bit per record number, in memory from the library's allocator, grown as higher numbers
// become free. Head and Count are the chain (FirstFree, FreeCount) the set was last in step with.
class FreeRecordSet {
 public:
  FreeRecordSet() = default;
  FreeRecordSet(const FreeRecordSet&) = delete;
  FreeRecordSet& operator=(const FreeRecordSet&) = delete;
  ~FreeRecordSet() { Clear(); }

  bool Contains(int32_t n) const;
  // Makes room for n (false: no memory); then Insert cannot fail.
  bool Reserve(int32_t n);
  void Insert(int32_t n);
  void Erase(int32_t n);
  void Clear();
  void TakeFrom(FreeRecordSet& other);

  bool Built = false;
  int32_t Head = -1;
  int32_t Count = 0;

 private:
  uint64_t* words_ = nullptr;
  int64_t wordCount_ = 0;
};

// Makes the set of fb's free records known: at once when it is in step with the chain, otherwise
// by walking the chain, one 4-byte read per free record. The walk refuses a damaged chain (a link
// outside 1..SlotCount, a record met twice, more links than FreeCount) with ErrDosIo, passes on
// a failed read, and reports ErrNoFileBlockMemory when the set does not fit; a refused walk
// changes nothing. False (status set) when the set is not known.
bool KnowFreeRecords(FileBlock* fb);
// Whether record n is on the free chain; the set is known.
bool IsFreeRecord(const FileBlock* fb, int32_t n);
// Keeps a known set in step with the chain after record n was freed or taken; a set that is not
// known stays so.
bool ReserveFreeRecord(FileBlock* fb, int32_t n);  // before n is freed: false when out of memory
void NoteRecordFreed(FileBlock* fb, int32_t n);
void NoteRecordTaken(FileBlock* fb, int32_t n);
// The files are opened or closed: the set is walked again when next needed.
void ForgetFreeRecords(FileBlock* fb);

}  // namespace kestro::internal
