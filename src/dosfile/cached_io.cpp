// Reads served from the record cache, records written behind into it, and their write-back.
//
// For a file it takes part in, the cache keeps bytes [0, Length) of the blocks it holds: bytes
// read from the file, written through, or written behind (held: the file lacks them until their
// block is written back). Every byte of [HostLength, Length) lies in a held block, so a block the
// cache does not hold is exactly what the file holds, and what neither holds below Length is a
// hole that reads as zeros. On a file a journal guards, a write over bytes the cache holds as the
// file does hands the journal those bytes with it (written behind: just before it changes them),
// so that no spill reads them back.
#include <algorithm>
#include <cstring>

#include "dosfile/dos_errors.h"
#include "dosfile/dos_file.h"
#include "dosfile/dos_services.h"
#include "dosfile/journal.h"
#include "dosfile/read_cache.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int64_t kLargestPosition = INT32_MAX;  // DOS positions are signed 32-bit

int64_t BlockStart(int64_t block) { return block << kCacheBlockShift; }

uint32_t SlotOfBlock(const DosFile& file, uint32_t block) { return file.CachedBlocks[block] - 1; }

bool IsHeld(const DosFile& file, uint32_t block) {
  return block < file.CachedBlockRoom && file.CachedBlocks[block] != 0 &&
         SlotAt(SlotOfBlock(file, block)).Held;
}

// Whether the held block after a run joins it: its held bytes follow the run's without a gap,
// or, on a file no journal guards, with a gap of bytes the cache holds as the file does (the rest
// of the run's last block and the start of this one), which the write then carries along: one
// write for the links that deletes leave all over the file instead of one per block. A journal
// would have to save the gap's bytes too, so there the run keeps to the held bytes.
bool JoinsRun(const DosFile& file, uint32_t next, int64_t runEnd) {
  if (!IsHeld(file, next)) return false;
  if (file.Journal == nullptr) return true;
  return runEnd == BlockStart(next) && SlotAt(SlotOfBlock(file, next)).HeldFrom == 0;
}

// Writes back the held bytes of `block` and of the held blocks after it that join on, as one
// transfer; the blocks stay held when it fails (status set). Returns the block after the run.
uint32_t WriteBackRunFrom(DosFile& file, uint32_t block) {
  const CachedBlockSlot& head = SlotAt(SlotOfBlock(file, block));
  const int64_t start = BlockStart(block) + head.HeldFrom;
  int64_t end = BlockStart(block) + head.HeldTo;
  uint32_t count = 1;
  while (count < kWriteBackRunBlocks && JoinsRun(file, block + count, end)) {
    end = BlockStart(block + count) + SlotAt(SlotOfBlock(file, block + count)).HeldTo;
    ++count;
  }
  const uint8_t* bytes = SlotBytes(SlotOfBlock(file, block)) + head.HeldFrom;
  if (count > 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t slot = SlotOfBlock(file, block + i);
      const CachedBlockSlot& s = SlotAt(slot);
      const int64_t from = i == 0 ? s.HeldFrom : 0;
      const int64_t to = i + 1 == count ? s.HeldTo : kCacheBlockBytes;
      std::memcpy(WriteBackRun + (BlockStart(block + i) + from - start), SlotBytes(slot) + from,
                  static_cast<size_t>(to - from));
    }
    bytes = WriteBackRun;
  }
  WriteAtPosition(file, start, static_cast<size_t>(end - start), bytes);
  if (LastOk())
    for (uint32_t i = 0; i < count; ++i) MarkWrittenBack(SlotOfBlock(file, block + i));
  return block + count;
}

// A slot bound to block `block` of the file, the block it held written back first when it held
// bytes behind (of this file or another). False with the status set when that write-back failed
// (the operation fails, as one whose page buffer cannot be written back does); false with the
// status untouched when the file's block table cannot grow.
bool RoomForBlock(DosFile& file, uint32_t block, uint32_t& slot) {
  slot = ChooseSlotToReuse();
  const CachedBlockSlot& victim = SlotAt(slot);
  if (victim.File != nullptr && victim.Held) {
    WriteBackRunFrom(*victim.File, victim.Block);
    if (!LastOk()) return false;
  }
  return BindSlot(file, block, slot);
}

// Another program changed the file's length beneath the cache (its open ignored the sharing
// mode): nothing of the file is served from memory any more, what was written behind is written
// back (or stays held, for the next write-back, if that fails), and the read reports it.
void FileChangedElsewhere(DosFile& file, int64_t hostLength) {
  ForgetCleanBlocks(file);
  file.HostLength = hostLength;
  file.Length = std::max(file.Length, hostLength);
  ResetStatus();
  DosWriteBack(file);
  if (file.HeldBlocks == 0) {
    ForgetCachedFile(file);
    file.Length = file.HostLength;
  }
  file.OthersMayWrite = true;
  SetError(ErrDataFileChanged);
}

// Where the file system enforces the open's sharing locks, no other open can write the file, and
// a hit is served with no system call. Elsewhere a read served from memory first makes sure the
// file still has the length this open left: a change by another process is seen only by asking
// the kernel (a signal or a lease would reach into the application), and lseek to the end is the
// cheapest call that answers: about 200 ns here, the floor of any system call, against 470 for
// fstat. A hit then costs some 280 ns instead of 50, a record read from the file 600 to 800.
bool LengthUnchanged(DosFile& file) {
  if (file.OthersLockedOut()) return true;
  int64_t now = 0;
  if (!HostLengthNow(file, now)) {
    FailTransfer(kDosAccessDenied);
    return false;
  }
  if (now == file.HostLength) return true;
  FileChangedElsewhere(file, now);
  return false;
}

// The bytes a read of the block from the host must move when nobody else changed the file.
int64_t BytesOnHost(const DosFile& file, int64_t blockStart) {
  return std::clamp<int64_t>(file.HostLength - blockStart, 0, kCacheBlockBytes);
}

// Copies the part of [position, end) that lies in the block at blockStart out of its image.
void CopyOut(const uint8_t* image, int64_t blockStart, int64_t position, int64_t end,
             uint8_t* out) {
  const int64_t from = std::max(position, blockStart);
  const int64_t to = std::min(end, blockStart + kCacheBlockBytes);
  if (to > from)
    std::memcpy(out + (from - position), image + (from - blockStart),
                static_cast<size_t>(to - from));
}

// A block read from the file: its image, how far the file holds it (the bytes after are zeros),
// and the slot it was kept in, if any.
struct LoadedBlock {
  uint8_t* Image = nullptr;
  int64_t End = 0;
  bool Kept = false;
  uint32_t Slot = 0;
};

// Reads block `block` from the file, into the cache when the file takes part and room can be had
// (else into scratch). False when the read failed or found the file changed (status set).
bool LoadBlock(DosFile& file, uint32_t block, uint8_t* scratch, LoadedBlock& loaded) {
  const int64_t blockStart = BlockStart(block);
  if (FileIsCacheable(file)) {
    loaded.Kept = RoomForBlock(file, block, loaded.Slot);
    if (!loaded.Kept && !LastOk()) return false;
  }
  loaded.Image = loaded.Kept ? SlotBytes(loaded.Slot) : scratch;
  size_t moved = 0;
  const bool read = ReadAtPosition(file, blockStart, kCacheBlockBytes, loaded.Image, moved);
  const bool lengthAsKept =
      read && (file.HostLength < 0 || static_cast<int64_t>(moved) == BytesOnHost(file, blockStart));
  if (loaded.Kept && (!lengthAsKept || moved == 0)) {
    ForgetCachedBlock(file, block);  // nothing worth keeping; its memory stays usable until then
    loaded.Kept = false;
  }
  if (!read) return false;
  if (!lengthAsKept) {
    int64_t now = 0;
    if (!HostLengthNow(file, now)) now = blockStart + static_cast<int64_t>(moved);
    FileChangedElsewhere(file, now);
    return false;
  }
  std::memset(loaded.Image + moved, 0, kCacheBlockBytes - moved);
  // Below this open's length and past the host's end lies a hole (a record written behind
  // further on): zeros.
  loaded.End = std::max<int64_t>(blockStart + static_cast<int64_t>(moved),
                                 std::min(file.Length, blockStart + kCacheBlockBytes));
  return true;
}

// Reads block `block` as LoadBlock does and copies the request's part of it. A request reaching
// past the file's end copies what there is and fails with 10070 as DosReadAt does. False when the
// request has failed (status set).
bool ReadBlockIntoCache(DosFile& file, uint32_t block, int64_t position, int64_t end,
                        uint8_t* out) {
  uint8_t scratch[kCacheBlockBytes];
  LoadedBlock loaded;
  if (!LoadBlock(file, block, scratch, loaded)) return false;
  const int64_t blockStart = BlockStart(block);
  CopyOut(loaded.Image, blockStart, position, std::min(end, loaded.End), out);
  if (std::min(end, blockStart + kCacheBlockBytes) > loaded.End) {
    SetError(ErrShortRead);
    return false;
  }
  return true;
}

// The cached block that write-behind may change: one the cache holds; a new one past the host's
// end (nothing of it to read); the file's last block, which the host holds in part, read once so
// that the records appended to it are held. A block the host holds whole is not read for a write:
// false, the bytes are written through. False with the status set when the room or the read
// failed.
bool BlockToHold(DosFile& file, uint32_t block, uint32_t& slot) {
  if (FindCachedSlot(file, block, slot)) return true;
  const int64_t blockStart = BlockStart(block);
  if (blockStart >= file.HostLength) {
    if (!RoomForBlock(file, block, slot)) return false;
    std::memset(SlotBytes(slot), 0, kCacheBlockBytes);
    return true;
  }
  if (file.HostLength >= blockStart + kCacheBlockBytes) return false;
  uint8_t scratch[kCacheBlockBytes];
  LoadedBlock loaded;
  if (!LoadBlock(file, block, scratch, loaded) || !loaded.Kept) return false;
  slot = loaded.Slot;
  return true;
}

// Hands the journal the bytes [from, to) of the block in the slot (offsets in the block) that the
// cache holds as the file does: all but those written behind, which the file lacks.
void GiveImageOfSlot(DosFile& file, uint32_t block, uint32_t slot, int64_t from, int64_t to) {
  const CachedBlockSlot& s = SlotAt(slot);
  const int64_t heldFrom = s.Held ? s.HeldFrom : to, heldTo = s.Held ? s.HeldTo : to;
  const int64_t pieces[2][2] = {{from, std::min(to, heldFrom)}, {std::max(from, heldTo), to}};
  for (const auto& [start, end] : pieces)
    if (end > start)
      GiveCurrentImage(file, BlockStart(block) + start, static_cast<size_t>(end - start),
                       SlotBytes(slot) + start);
}

// Holds [from, to) of the file, which lies in block `block`, in the block's image, or writes it
// through when no block can take it. False when that failed (status set).
bool HoldPart(DosFile& file, uint32_t block, int64_t from, int64_t to, const uint8_t* bytes) {
  uint32_t slot = 0;
  if (!BlockToHold(file, block, slot)) {
    if (!LastOk()) return false;
    DosWriteAt(file, from, static_cast<uint16_t>(to - from), bytes);
    return LastOk();
  }
  const int64_t blockStart = BlockStart(block);
  if (file.Journal != nullptr)
    GiveImageOfSlot(file, block, slot, from - blockStart, to - blockStart);
  std::memcpy(SlotBytes(slot) + (from - blockStart), bytes, static_cast<size_t>(to - from));
  MarkHeld(slot, static_cast<uint16_t>(from - blockStart), static_cast<uint16_t>(to - blockStart));
  file.Length = std::max(file.Length, to);
  return true;
}

}  // namespace

bool CacheCanServe(const DosFile& file, int64_t position, uint16_t count) {
  return (FileIsCacheable(file) || file.HeldBlocks > 0) && position >= 0 && count > 0 &&
         position <= kLargestPosition;
}

void DosReadCachedAt(DosFile& file, int64_t position, uint16_t count, void* buffer) {
  if (!CacheCanServe(file, position, count)) return DosReadAt(file, position, count, buffer);
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t end = position + count;
  bool lengthChecked = false;
  for (int64_t b = position >> kCacheBlockShift; b <= (end - 1) >> kCacheBlockShift; ++b) {
    const auto block = static_cast<uint32_t>(b);
    uint32_t slot = 0;
    if (!FindCachedSlot(file, block, slot)) {
      if (!ReadBlockIntoCache(file, block, position, end, out)) return;
      continue;
    }
    if (!lengthChecked && !LengthUnchanged(file)) return;
    lengthChecked = true;
    CopyOut(SlotBytes(slot), BlockStart(b), position, std::min(end, file.Length), out);
    if (std::min(end, BlockStart(b) + kCacheBlockBytes) > file.Length)
      return SetError(ErrShortRead);
  }
}

void DosWriteBehindAt(DosFile& file, int64_t position, uint16_t count, const void* buffer) {
  if (!file.WriteBehind || !FileIsCacheable(file) || count == 0)
    return DosWriteAt(file, position, count, buffer);
  if (position < 0 || position > kLargestPosition) return FailTransfer(kDosAccessDenied);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const int64_t end = position + count;
  for (int64_t b = position >> kCacheBlockShift; b <= (end - 1) >> kCacheBlockShift; ++b) {
    const int64_t from = std::max(position, BlockStart(b));
    const int64_t to = std::min(end, BlockStart(b) + kCacheBlockBytes);
    if (!HoldPart(file, static_cast<uint32_t>(b), from, to, bytes + (from - position))) return;
  }
}

void DosWriteBack(DosFile& file) {
  for (uint32_t b = 0; b < file.CachedBlockRoom && file.HeldBlocks > 0;) {
    if (!IsHeld(file, b)) {
      ++b;
      continue;
    }
    b = WriteBackRunFrom(file, b);
    if (!LastOk()) return;
  }
}

const uint8_t* CachedImageOf(const DosFile& file, int64_t position, uint32_t count) {
  if (file.CachedBlocks == nullptr || position < 0 || count == 0) return nullptr;
  const int64_t block = position >> kCacheBlockShift;
  if (((position + count - 1) >> kCacheBlockShift) != block || block >= file.CachedBlockRoom ||
      file.CachedBlocks[block] == 0) {
    return nullptr;
  }
  const uint32_t slot = SlotOfBlock(file, static_cast<uint32_t>(block));
  const CachedBlockSlot& s = SlotAt(slot);
  const int64_t from = position - BlockStart(block);
  if (s.Held && from < s.HeldTo && from + count > s.HeldFrom) return nullptr;
  return SlotBytes(slot) + from;
}

void WantHeldImages(DosFile& file) {
  if (file.Journal == nullptr) return;
  for (uint32_t b = 0; b < file.CachedBlockRoom; ++b) {
    if (!IsHeld(file, b)) continue;
    const CachedBlockSlot& s = SlotAt(SlotOfBlock(file, b));
    WantCommittedImage(file, BlockStart(b) + s.HeldFrom, s.HeldTo - s.HeldFrom);
  }
}

void DosSetWriteBehind(DosFile& file, bool on) {
  if (on) {
    file.WriteBehind = DosCanWrite(file);
    return;
  }
  DosWriteBack(file);
  if (LastOk()) file.WriteBehind = false;
}

}  // namespace kestro::internal
