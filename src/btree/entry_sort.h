// The sort of a bulk index build: entries (key, data reference) of one key index given in any
// order come back in key order, then data reference order, with bounded memory. Up to the budget
// they are kept and sorted in memory; beyond it each full batch is sorted and written as a run to
// a scratch file beside the file block, at most kMaxRuns of them at a time (more are merged into
// one first), and the stream merges the runs with the last batch. Every byte goes through the
// DOS layer; memory comes from the library's allocator, so both kinds of fault reach it.
#pragma once

#include <cstdint>

#include "btree/key_order.h"
#include "dosfile/dos_file.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

// An entry as the sort keeps it: the data reference (4 bytes, little-endian), the key's length
// byte, then KeyLength key bytes (those past the length are zero).
//   OFFSET  SIZE       FIELD
//   0       4          DataRef
//   4       1          key length, 0..KeyLength
//   5       KeyLength  key bytes
constexpr int kSortedRefOffset = 0;
constexpr int kSortedKeyOffset = 4;  // the key as a length-prefixed string
constexpr int SortedEntrySize(int keyLength) { return kSortedKeyOffset + 1 + keyLength; }

class EntrySort;

// One pass over the sorted entries. Next gives each entry once, in order; null at the end or on
// a failed read (status set: test LastOk()).
class SortedStream {
 public:
  explicit SortedStream(EntrySort& sort);
  ~SortedStream();
  SortedStream(const SortedStream&) = delete;
  SortedStream& operator=(const SortedStream&) = delete;
  bool Opened() const { return opened_; }  // false: no memory for the run buffers (status set)
  const uint8_t* Next();

 private:
  struct Source;
  bool Refill(Source& source);
  bool Less(int a, int b) const;
  void SiftDown(int at);

  EntrySort& sort_;
  Source* sources_ = nullptr;
  int count_ = 0;
  int heap_[17] = {};  // sources by their current entry, a binary heap of count_ of them
  int heapSize_ = 0;
  int last_ = -1;  // the source whose entry Next gave last: it moves on at the next call
  bool opened_ = false;
};

class EntrySort {
 public:
  static constexpr int kMaxRuns = 16;
  static constexpr int64_t kLeastMemory = 16 * 1024;

  // For key `key` of fb (its KeyLength), holding at most memoryBytes of entries in memory.
  EntrySort(FileBlock* fb, int16_t key, int64_t memoryBytes);
  ~EntrySort();  // releases the memory and closes the runs; RemoveRuns deletes them
  EntrySort(const EntrySort&) = delete;
  EntrySort& operator=(const EntrySort&) = delete;

  // Adds one entry (the key already shortened to KeyLength). Fails with the status of a run
  // that could not be written, or ErrNoSortMemory.
  void Add(int32_t dataRef, const Key& key);
  // Sorts what is held in memory, so that streams can be opened (any number, one after another).
  void Seal();
  int64_t Total() const { return total_; }
  int KeyLength() const { return keyLength_; }
  // Closes and deletes every run file; reports the first failure, attempting all of them.
  void RemoveRuns();

  // Entry i of the batch in memory in sorted order (after Seal).
  const uint8_t* Sorted(int64_t i) const;
  int64_t Held() const { return held_; }

 private:
  friend class SortedStream;
  struct Run {
    DosFile File;
    int64_t Entries = 0;
  };
  struct Slot {
    uint64_t Prefix;  // the first 8 key bytes, big-endian, zero-padded
    uint32_t Index;   // of the entry in records_
    uint32_t Unused;
  };

  bool Grow();
  void SortBatch();
  void SpillBatch();
  void MergeRuns();
  bool WriteSorted(Run& run, SortedStream* from);
  uint8_t* Record(uint32_t i) const { return records_ + size_t(i) * entrySize_; }

  FileBlock* fb_;
  int16_t key_;
  int keyLength_;
  int entrySize_;
  int64_t capacity_;  // entries the budget holds
  uint8_t* records_ = nullptr;
  Slot* slots_ = nullptr;
  int64_t allocated_ = 0;  // entries records_ and slots_ have room for
  int64_t held_ = 0;
  int64_t total_ = 0;
  bool sealed_ = false;
  Run runs_[kMaxRuns + 1];
  int runCount_ = 0;
  int mark_ = -1;             // the scratch name made last
  bool mergingRuns_ = false;  // the stream of a merge reads the runs only, not the batch
};

}  // namespace kestro::internal
