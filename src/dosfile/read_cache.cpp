// The record cache's bookkeeping: the slots of cached blocks with their clock and their held
// bytes, and each file's table from block number to slot. Nothing here calls the host's file
// services.
#include "dosfile/read_cache.h"

#include <algorithm>
#include <cstring>

#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

// Keeps two records in step: a slot names its file and block, and the file's table maps the block
// back to slot + 1, with 0 for a block not cached. A new block gets its slot from
// ChooseSlotToReuse and is entered by BindSlot, which must be given that same slot before another
// is chosen. Held slots have a range of bytes still to be written back, counted per file in
// HeldBlocks. Freeing a slot drops those bytes without writing them, so whoever needs them must
// write them first. All of this works on the one RecordCache.
void FreeSlot(uint32_t slot) {
  CachedBlockSlot& s = RecordCache.Slots[slot];
  if (s.File != nullptr) {
    if (s.Block < s.File->CachedBlockRoom) s.File->CachedBlocks[s.Block] = 0;
    if (s.Held) --s.File->HeldBlocks;
  }
  s = {};
  RecordCache.Used[slot] = 0;
}

// Grows the file's table to hold block `block`; false when memory fails.
bool MakeRoom(DosFile& file, uint32_t block) {
  if (block < file.CachedBlockRoom) return true;
  // Doubling keeps the number of copies small as a file grows: block 700 takes a first table
  // straight to 1024 entries.
  uint32_t room = file.CachedBlockRoom == 0 ? 256 : file.CachedBlockRoom;
  while (room <= block) room *= 2;
  auto* table = static_cast<uint32_t*>(AllocateSpare(std::size_t{room} * sizeof(uint32_t)));
  // The old table is still in place here, so a failure loses no entry.
  if (table == nullptr) return false;
  if (file.CachedBlocks != nullptr)
    std::memcpy(table, file.CachedBlocks, std::size_t{file.CachedBlockRoom} * sizeof(uint32_t));
  Release(file.CachedBlocks);
  file.CachedBlocks = table;
  file.CachedBlockRoom = room;
  return true;
}

// The blocks covering [position, position + count), clipped to the file's table.
template <typename Visit>
void ForEachCoveredBlock(const DosFile& file, int64_t position, uint32_t count, Visit visit) {
  // A count of 0 would put the last byte before the first.
  if (count == 0 || position < 0) return;
  const int64_t first = position >> kCacheBlockShift;
  const int64_t last = (position + count - 1) >> kCacheBlockShift;
  // With blocks of 4096 bytes, 200 bytes at 4000 end at byte 4199 and so cover blocks 0 and 1. The
  // entry is read before the call, so the visitor may free the slot it is given.
  for (int64_t b = first; b <= last && b < file.CachedBlockRoom; ++b)
    if (file.CachedBlocks[b] != 0) visit(static_cast<uint32_t>(b), file.CachedBlocks[b] - 1);
}

// The part of [position, position + count) that lies in block `block`, as offsets in the block.
void PartInBlock(uint32_t block, int64_t position, uint32_t count, int64_t& from, int64_t& to) {
  const int64_t blockStart = int64_t{block} << kCacheBlockShift;
  // The end is exclusive, and the block must overlap the range. For 200 bytes at 4000, block 0
  // gives 4000..4096 and block 1 gives 0..104.
  from = std::max(position, blockStart) - blockStart;
  to = std::min<int64_t>(position + count, blockStart + kCacheBlockBytes) - blockStart;
}

}  // namespace

bool ResizeReadCache(int64_t bytes) {
  // Rounds down to whole blocks: 10000 bytes give 2 slots, and less than one block gives none,
  // which turns the cache off.
  const auto capacity = static_cast<uint32_t>(
      std::min<int64_t>(bytes / kCacheBlockBytes, int64_t{1} << 30));  // 4 TiB: past any use
  // Built in full before the old cache is given back, so a failure leaves that one working; for a
  // while both take up memory.
  ReadCache built;
  if (capacity > 0) {
    const std::size_t memoryBytes = std::size_t{capacity} * kCacheBlockBytes;
    const std::size_t slotBytes = std::size_t{capacity} * sizeof(CachedBlockSlot);
    if (!FitsInMemory(memoryBytes + slotBytes + capacity)) {
      SetError(ErrNoPageMemory);
      return false;
    }
    built.Memory = static_cast<uint8_t*>(ReserveMemory(memoryBytes));
    built.Slots = static_cast<CachedBlockSlot*>(ReserveMemory(slotBytes));
    built.Used = static_cast<uint8_t*>(ReserveMemory(capacity));
    if (built.Memory == nullptr || built.Slots == nullptr || built.Used == nullptr) {
      ReturnMemory(built.Memory, memoryBytes);
      ReturnMemory(built.Slots, slotBytes);
      ReturnMemory(built.Used, capacity);
      SetError(ErrNoPageMemory);
      return false;
    }
    built.Capacity = capacity;
  }
  // The files' tables are not touched, so they must hold no entries by now: one left behind would
  // name a slot of the new cache.
  if (RecordCache.Capacity > 0) {
    ReturnMemory(RecordCache.Memory, std::size_t{RecordCache.Capacity} * kCacheBlockBytes);
    ReturnMemory(RecordCache.Slots, std::size_t{RecordCache.Capacity} * sizeof(CachedBlockSlot));
    ReturnMemory(RecordCache.Used, RecordCache.Capacity);
  }
  RecordCache = built;
  return true;
}

bool FileIsCacheable(const DosFile& file) {
  // Cached bytes would go stale unnoticed if someone else wrote to the file.
  return RecordCache.Capacity > 0 && !file.OthersMayWrite && file.Handle >= 0 &&
         file.HostLength >= 0;
}

uint8_t* SlotBytes(uint32_t slot) {
  // Widened before multiplying, as slot 1048576 already starts at 4 GiB.
  return RecordCache.Memory + std::size_t{slot} * kCacheBlockBytes;
}

bool FindCachedSlot(const DosFile& file, uint32_t block, uint32_t& slot) {
  if (block >= file.CachedBlockRoom || file.CachedBlocks[block] == 0) return false;
  slot = file.CachedBlocks[block] - 1;
  // The mark lets the block survive the next pass of the clock.
  RecordCache.Used[slot] = 1;
  return true;
}

// A slot never used, else the first the clock finds unused since it last passed (a free slot
// counts as unused).
uint32_t ChooseSlotToReuse() {
  ReadCache& c = RecordCache;
  // Taken is not raised here; BindSlot does that once the slot is really bound.
  if (c.Taken < c.Capacity) return c.Taken;
  for (;;) {
    const uint32_t slot = c.Hand;
    CachedBlockSlot& s = c.Slots[slot];
    if (s.File != nullptr && c.Used[slot] != 0) {
      // Clearing the mark is what ends the loop: with 4 slots all marked and the hand at 2, it
      // clears 2, 3, 0 and 1, then gives 2. The slot given may still be held.
      c.Used[slot] = 0;
      c.Hand = c.Hand + 1 == c.Capacity ? 0 : c.Hand + 1;
      continue;
    }
    return slot;
  }
}

bool BindSlot(DosFile& file, uint32_t block, uint32_t slot) {
  // The one step that can fail comes first, so a false return leaves the slot and its former block
  // as they were.
  if (!MakeRoom(file, block)) return false;
  ReadCache& c = RecordCache;
  if (slot == c.Taken) {
    ++c.Taken;
  } else {
    // Clears the former owner's table entry too, which would otherwise lead to another block's
    // bytes.
    FreeSlot(slot);
    c.Hand = c.Hand + 1 == c.Capacity ? 0 : c.Hand + 1;  // the clock moves past the slot it gave
  }
  // The slot keeps the file's address, so the DosFile must not move or go away before
  // ForgetCachedFile.
  c.Slots[slot] = {&file, block, false, 0, 0};
  c.Used[slot] = 1;
  file.CachedBlocks[block] = slot + 1;
  return true;
}

void ForgetCachedBlock(DosFile& file, uint32_t block) {
  if (block < file.CachedBlockRoom && file.CachedBlocks[block] != 0)
    FreeSlot(file.CachedBlocks[block] - 1);
}

void MarkHeld(uint32_t slot, uint16_t from, uint16_t to) {
  CachedBlockSlot& s = RecordCache.Slots[slot];
  if (!s.Held) {
    s.Held = true;
    s.HeldFrom = from;
    s.HeldTo = to;
    ++s.File->HeldBlocks;
    return;
  }
  // One range per slot, so a gap is taken in: 100..200 and then 300..400 give 100..400. The bytes
  // between must therefore be valid in the slot as well.
  s.HeldFrom = std::min(s.HeldFrom, from);
  s.HeldTo = std::max(s.HeldTo, to);
}

void MarkWrittenBack(uint32_t slot) {
  CachedBlockSlot& s = RecordCache.Slots[slot];
  if (!s.Held) return;
  // The old range may stay, as the next MarkHeld sets both ends afresh.
  s.Held = false;
  --s.File->HeldBlocks;
}

void WriteThroughCache(DosFile& file, int64_t position, const void* bytes, uint32_t count) {
  const auto* source = static_cast<const uint8_t*>(bytes);
  // Updates blocks already cached, but loads none and marks none held.
  ForEachCoveredBlock(file, position, count, [&](uint32_t block, uint32_t slot) {
    int64_t from = 0, to = 0;
    PartInBlock(block, position, count, from, to);
    const int64_t blockStart = int64_t{block} << kCacheBlockShift;
    // For 200 bytes at 4000, block 1 is filled from source byte 96.
    std::memcpy(SlotBytes(slot) + from, source + (blockStart + from - position),
                static_cast<std::size_t>(to - from));
  });
}

void DistrustCachedRange(DosFile& file, int64_t position, uint32_t count) {
  ForEachCoveredBlock(file, position, count, [&](uint32_t block, uint32_t slot) {
    // A clean block can simply go, but a held one has bytes found nowhere else here; it stays, and
    // its held range grows over the doubtful part.
    if (!RecordCache.Slots[slot].Held) return FreeSlot(slot);
    int64_t from = 0, to = 0;
    PartInBlock(block, position, count, from, to);
    MarkHeld(slot, static_cast<uint16_t>(from), static_cast<uint16_t>(to));
  });
}

void ForgetCleanBlocks(DosFile& file) {
  for (uint32_t b = 0; b < file.CachedBlockRoom; ++b) {
    const uint32_t entry = file.CachedBlocks[b];
    if (entry != 0 && !RecordCache.Slots[entry - 1].Held) FreeSlot(entry - 1);
  }
}

void ForgetCachedFile(DosFile& file) {
  for (uint32_t b = 0; b < file.CachedBlockRoom; ++b)
    if (file.CachedBlocks[b] != 0) FreeSlot(file.CachedBlocks[b] - 1);
  // Only after the loop, because FreeSlot still writes to the table.
  Release(file.CachedBlocks);
  file.CachedBlocks = nullptr;
  file.CachedBlockRoom = 0;
}

}  // namespace kestro::internal
