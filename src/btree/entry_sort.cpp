// The sort of a bulk index build: batches sorted in memory, runs in scratch files, and the
// k-way merge that streams them back in order.
#include "btree/entry_sort.h"

#include <algorithm>
#include <cstring>

#include "fileblock/little_endian.h"
#include "fileblock/scratch_files.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int64_t kFirstBatch = 4096;    // entries; the batch doubles up to the budget
constexpr int kTransferBytes = 1 << 15;  // one read or write of a run

uint64_t PrefixOf(const uint8_t* key) {
  uint64_t prefix = 0;
  const int length = key[0];
  for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < length ? key[1 + i] : 0);
  return prefix;
}

// The order of the sort: the index's key order, then data references as signed numbers (a
// total order, unlike the wrapping comparison an index with duplicates uses; the build checks
// that the two agree on its entries).
int CompareSorted(const uint8_t* a, const uint8_t* b) {
  const int c = CompareKeys(a + kSortedKeyOffset, b + kSortedKeyOffset, 0, 0, false);
  if (c != 0) return c;
  const int32_t refA = LoadInt32(a + kSortedRefOffset);
  const int32_t refB = LoadInt32(b + kSortedRefOffset);
  return refA < refB ? -1 : (refA > refB ? 1 : 0);
}

template <typename T>
T* AllocateArray(int64_t count) {
  return static_cast<T*>(AllocateZeroed(static_cast<size_t>(count) * sizeof(T)));
}

}  // namespace

EntrySort::EntrySort(FileBlock* fb, int16_t key, int64_t memoryBytes)
    : fb_(fb), key_(key), keyLength_(fb->Sections[key].KeyLength) {
  entrySize_ = SortedEntrySize(keyLength_);
  const int64_t budget = std::max(memoryBytes, kLeastMemory);
  capacity_ = std::min<int64_t>(budget / (entrySize_ + int64_t{sizeof(Slot)}), UINT32_MAX);
}

EntrySort::~EntrySort() {
  Release(records_);
  Release(slots_);
  for (int i = 0; i < runCount_; ++i) {
    if (runs_[i].File.Handle >= 0) {
      const KeepStatus keep;
      DosClose(runs_[i].File);
    }
  }
}

bool EntrySort::Grow() {
  const int64_t wanted = std::min(capacity_, allocated_ == 0 ? kFirstBatch : allocated_ * 2);
  auto* records = AllocateArray<uint8_t>(wanted * entrySize_);
  auto* slots = AllocateArray<Slot>(wanted);
  if (records == nullptr || slots == nullptr) {
    Release(records);
    Release(slots);
    SetError(ErrNoSortMemory);
    return false;
  }
  if (held_ > 0) {
    std::memcpy(records, records_, size_t(held_) * entrySize_);
    std::memcpy(slots, slots_, size_t(held_) * sizeof(Slot));
  }
  Release(records_);
  Release(slots_);
  records_ = records;
  slots_ = slots;
  allocated_ = wanted;
  return true;
}

void EntrySort::Add(int32_t dataRef, const Key& key) {
  ResetStatus();
  if (held_ == capacity_) {
    SpillBatch();
    if (!LastOk()) return;
  }
  if (held_ == allocated_ && !Grow()) return;
  uint8_t* record = Record(static_cast<uint32_t>(held_));
  StoreInt32(record + kSortedRefOffset, dataRef);
  record[kSortedKeyOffset] = key.Length;
  std::memcpy(record + kSortedKeyOffset + 1, key.Bytes, key.Length);
  std::memset(record + kSortedKeyOffset + 1 + key.Length, 0, size_t(keyLength_ - key.Length));
  slots_[held_] = {PrefixOf(record + kSortedKeyOffset), static_cast<uint32_t>(held_), 0};
  ++held_;
  ++total_;
  sealed_ = false;
}

void EntrySort::SortBatch() {
  std::sort(slots_, slots_ + held_, [this](const Slot& a, const Slot& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    return CompareSorted(Record(a.Index), Record(b.Index)) < 0;
  });
}

void EntrySort::Seal() {
  if (!sealed_) SortBatch();
  sealed_ = true;
}

const uint8_t* EntrySort::Sorted(int64_t i) const { return Record(slots_[i].Index); }

// The full batch becomes a run; with kMaxRuns runs on disk they are merged into one first, so
// that a stream never reads more than kMaxRuns + 1 sources.
void EntrySort::SpillBatch() {
  if (runCount_ == kMaxRuns) {
    MergeRuns();
    if (!LastOk()) return;
  }
  Seal();
  Run& run = runs_[runCount_];
  run = Run{};
  CreateScratchFile(fb_, key_, run.File, mark_);
  if (!LastOk()) return;
  ++runCount_;
  if (!WriteSorted(run, nullptr)) return;
  held_ = 0;
  sealed_ = false;
}

// Writes the sorted batch (from null) or a stream's entries to the run's file.
bool EntrySort::WriteSorted(Run& run, SortedStream* from) {
  uint8_t* buffer = AllocateArray<uint8_t>(kTransferBytes);
  if (buffer == nullptr) {
    SetError(ErrNoSortMemory);
    return false;
  }
  const int perTransfer = kTransferBytes / entrySize_;
  int64_t position = 0;
  int inBuffer = 0;
  int64_t next = 0;
  bool ok = true;
  auto flush = [&] {
    if (inBuffer == 0) return true;
    DosWriteAt(run.File, position, static_cast<uint16_t>(inBuffer * entrySize_), buffer);
    position += int64_t{inBuffer} * entrySize_;
    inBuffer = 0;
    return LastOk();
  };
  for (;;) {
    const uint8_t* entry = nullptr;
    if (from == nullptr) {
      if (next < held_) entry = Sorted(next++);
    } else {
      entry = from->Next();
      if (entry == nullptr && !LastOk()) {
        ok = false;
        break;
      }
    }
    if (entry == nullptr) break;
    std::memcpy(buffer + size_t(inBuffer) * entrySize_, entry, entrySize_);
    ++run.Entries;
    if (++inBuffer == perTransfer && !flush()) {
      ok = false;
      break;
    }
  }
  if (ok) ok = flush();
  Release(buffer);
  return ok;
}

// The runs on disk merged into one new run, which replaces them.
void EntrySort::MergeRuns() {
  Run merged;
  CreateScratchFile(fb_, key_, merged.File, mark_);
  if (!LastOk()) return;
  bool ok;
  {
    mergingRuns_ = true;
    SortedStream stream(*this);
    ok = stream.Opened() && WriteSorted(merged, &stream);
    mergingRuns_ = false;
  }
  if (!ok) {
    const int16_t code = LastError();
    DosClose(merged.File);
    DosDelete(merged.File);
    SetError(code);
    return;
  }
  RemoveRuns();
  if (!LastOk()) {
    const int16_t code = LastError();
    runs_[runCount_++] = merged;  // kept, so that the build's end deletes it too
    SetError(code);
    return;
  }
  runs_[0] = merged;
  runCount_ = 1;
}

void EntrySort::RemoveRuns() {
  int16_t first = 0;
  int kept = 0;
  for (int i = 0; i < runCount_; ++i) {
    Run& run = runs_[i];
    ResetStatus();
    if (run.File.Handle >= 0) DosClose(run.File);  // the handle is -1 afterwards in any case
    ResetStatus();
    DosDelete(run.File);
    if (!LastOk()) {
      if (first == 0) first = LastError();
      runs_[kept++] = run;  // still there: a later attempt may delete it
    }
  }
  runCount_ = kept;
  if (first != 0) {
    SetError(first);
  } else {
    ResetStatus();
  }
}

// A source of a stream: a run read in transfers, or the sorted batch in memory.
struct SortedStream::Source {
  EntrySort::Run* Run = nullptr;  // null: the batch
  uint8_t* Buffer = nullptr;
  int64_t Position = 0;  // bytes of the run read so far
  int64_t Left = 0;      // entries not yet given
  int InBuffer = 0;
  int At = 0;
  const uint8_t* Current = nullptr;
};

SortedStream::SortedStream(EntrySort& sort) : sort_(sort) {
  const int runs = sort.runCount_;
  const bool batch = !sort.mergingRuns_ && sort.held_ > 0;
  sources_ = static_cast<Source*>(AllocateZeroed(sizeof(Source) * size_t(runs + 1)));
  if (sources_ == nullptr) {
    SetError(ErrNoSortMemory);
    return;
  }
  for (int i = 0; i < runs; ++i) {
    Source& s = sources_[count_++];
    s = Source{};
    s.Run = &sort.runs_[i];
    s.Left = s.Run->Entries;
    s.Buffer = static_cast<uint8_t*>(AllocateZeroed(kTransferBytes));
    if (s.Buffer == nullptr) {
      SetError(ErrNoSortMemory);
      return;
    }
  }
  if (batch) {
    Source& s = sources_[count_++];
    s = Source{};
    s.Left = sort.held_;
  }
  ResetStatus();
  for (int i = 0; i < count_; ++i) {
    if (!Refill(sources_[i])) return;
    if (sources_[i].Current != nullptr) heap_[heapSize_++] = i;
  }
  for (int at = heapSize_ / 2 - 1; at >= 0; --at) SiftDown(at);
  opened_ = true;
}

SortedStream::~SortedStream() {
  if (sources_ == nullptr) return;
  for (int i = 0; i < count_; ++i) Release(sources_[i].Buffer);
  Release(sources_);
}

// Moves the source to its next entry (Current null at its end); false on a failed read.
bool SortedStream::Refill(Source& s) {
  s.Current = nullptr;
  if (s.Left == 0) return true;
  const int size = sort_.entrySize_;
  if (s.Run == nullptr) {
    s.Current = sort_.Sorted(sort_.held_ - s.Left);
    --s.Left;
    return true;
  }
  if (s.At == s.InBuffer) {
    const int64_t perTransfer = kTransferBytes / size;
    const int64_t entries = std::min(s.Left, perTransfer);
    DosReadAt(s.Run->File, s.Position, static_cast<uint16_t>(entries * size), s.Buffer);
    if (!LastOk()) return false;
    s.Position += entries * size;
    s.InBuffer = static_cast<int>(entries);
    s.At = 0;
  }
  s.Current = s.Buffer + size_t(s.At++) * size;
  --s.Left;
  return true;
}

bool SortedStream::Less(int a, int b) const {
  return CompareSorted(sources_[a].Current, sources_[b].Current) < 0;
}

void SortedStream::SiftDown(int at) {
  for (;;) {
    int least = at;
    const int left = 2 * at + 1;
    const int right = left + 1;
    if (left < heapSize_ && Less(heap_[left], heap_[least])) least = left;
    if (right < heapSize_ && Less(heap_[right], heap_[least])) least = right;
    if (least == at) return;
    std::swap(heap_[at], heap_[least]);
    at = least;
  }
}

const uint8_t* SortedStream::Next() {
  ResetStatus();
  if (!opened_) {
    SetError(ErrNoSortMemory);
    return nullptr;
  }
  // The entry given last stays valid until this call: only now does its source move on.
  if (last_ >= 0) {
    if (!Refill(sources_[last_])) return nullptr;
    if (sources_[last_].Current == nullptr) heap_[0] = heap_[--heapSize_];
    SiftDown(0);
    last_ = -1;
  }
  if (heapSize_ == 0) return nullptr;
  last_ = heap_[0];
  return sources_[last_].Current;
}

}  // namespace kestro::internal
