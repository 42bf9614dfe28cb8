// DosFile and the eleven DOS file operations, mapped onto POSIX. Each operation reports a failure
// through SetError with the library code for the DOS condition (missing file, missing directory,
// no handle, invalid handle, invalid open mode, anything else) and leaves the pair untouched on
// success. Nothing else in the library calls POSIX file functions, so the fault hooks and the I/O
// counters see every byte that moves.
#pragma once

#include <cstdint>

namespace kestro::internal {

struct JournalState;

struct DosFile {
  int16_t Handle = -1;  // the host descriptor while open; -1 when closed
  char Name[80] = {};   // NUL-terminated DOS name, at most 79 characters
  // Set by the open: its sharing mode lets another open write the file (so nothing of it may be
  // cached).
  bool OthersMayWrite = true;
  // Set by the open: the file system enforces the sharing locks it took.
  bool SharingLocksEnforced = false;
  // The sharing locks hold and keep every other writer out: a read served from memory needs no
  // length query then.
  bool OthersLockedOut() const { return !OthersMayWrite && SharingLocksEnforced; }
  // The record cache's table of this file's blocks: slot number + 1, or 0 when not cached.
  uint32_t* CachedBlocks = nullptr;
  uint32_t CachedBlockRoom = 0;
  uint32_t HeldBlocks = 0;  // cached blocks holding bytes written behind
  // Record writes (DosWriteBehindAt) are held in the record cache (DosSetWriteBehind).
  bool WriteBehind = false;
  // While others may not write the file: the length this open's writes have given it on the
  // host (-1: not kept), and the length every reader of this open sees, which bytes written
  // behind past the host's end make longer.
  int64_t HostLength = -1;
  int64_t Length = -1;
  // While a rollback journal guards the file: the journal, and which of its files this is. Every
  // write then goes through the journal, and every read sees the writes it still holds.
  JournalState* Journal = nullptr;
  uint8_t JournalSide = 0;
};

// Open mode byte: bits 0-2 access (0 read, 1 write, 2 both), bits 4-6 sharing (0 compatibility,
// 1 deny both, 2 deny write, 3 deny read, 4 deny none), bit 7 not inherited.
constexpr uint8_t kDefaultOpenMode = 18;

void DosCreate(DosFile& file);  // create or empty, open read/write
// Creates a file that must not exist yet, open read/write (the DOS service "create new file").
// When the name is taken already nothing is touched and `existed` is true (status ErrDosIo), so
// a caller looking for a free scratch name can try the next one.
void DosCreateNew(DosFile& file, bool& existed);
void DosOpen(DosFile& file, uint8_t openMode);
void DosClose(DosFile& file);  // Handle is -1 afterwards, even on failure
void DosDelete(DosFile& file);

// Positions are 64-bit so that a position computed past 2^31 - 1 (or below 0) never wraps: the
// seek fails with ErrDosIo as the DOS seek would, and nothing moves.
void DosSeek(DosFile& file, int64_t position);
void DosFileSize(DosFile& file, int32_t& size);  // leaves the position at the end of the file
void DosRead(DosFile& file, void* buffer, uint16_t count);         // short: ErrShortRead
void DosWrite(DosFile& file, const void* buffer, uint16_t count);  // short: ErrShortWrite
void DosReadAt(DosFile& file, int64_t position, uint16_t count, void* buffer);
// DosReadAt served from the record cache (dosfile/read_cache.h) when the cache is on and the
// file takes part: a block in the cache costs no service; one not in it is read whole (one seek
// and one read service) and kept. Outcomes are those of DosReadAt. Where the file system
// enforces no sharing locks, a hit first asks the host for the file's length (one lseek, no
// service); a length other than the one this open left, there or on a miss, means another
// program wrote the file: the read fails with ErrDataFileChanged, what the cache held of the file
// is let go (bytes held behind are written back first), and from then on the file is read from the
// host only. Where the locks hold, a hit makes no system call at all.
void DosReadCachedAt(DosFile& file, int64_t position, uint16_t count, void* buffer);
void DosWriteAt(DosFile& file, int64_t position, uint16_t count, const void* buffer);

// Write-behind. With it on, DosWriteBehindAt changes a block the record cache holds (or a new one
// past the file's end) in memory only, and the bytes reach the file when the block is written
// back: at DosWriteBack, or when the cache gives the block's slot to another (a write-back that
// fails there fails the operation that needed the slot, and the block stays held). Where no block
// can take the bytes without a read, they are written through. Every read of this layer sees the
// bytes held; the reads and writes at the current position, DosFileSize and DosSetSize write
// everything back first. Off, or on a file the cache does not take part in, DosWriteBehindAt is
// DosWriteAt.
void DosWriteBehindAt(DosFile& file, int64_t position, uint16_t count, const void* buffer);
// Writes back every block of the file holding bytes written behind, in runs of adjacent bytes
// (through the journal when one guards the file). A failed write leaves its blocks held and
// reports its code; nothing is lost.
void DosWriteBack(DosFile& file);
// Tells the journal guarding the file (dosfile/journal.h WantCommittedImage) which bytes the next
// write-back will overwrite, so that their committed images are journaled before in one spill.
void WantHeldImages(DosFile& file);
// Turns write-behind on (effective only on an open with write access) or off; turning it off
// writes everything back first, and a failure of that leaves it on.
void DosSetWriteBehind(DosFile& file, bool on);

void DosWriteZeros(DosFile& file, uint16_t count);  // in chunks of 256
// Sets the file's length, as a DOS write of 0 bytes at that position does: a longer file reads
// as zeros up to the new end. One seek and one write service (of 0 bytes).
void DosSetSize(DosFile& file, int64_t size);

// Durability services beyond DOS: DosSync makes the file's data (and the metadata needed to read
// it back, such as its length) reach the device; DosSyncDirectory makes the directory entry of
// the named file durable (after a create). Both fail with ErrDosIo; a file system that cannot
// sync (EINVAL, ENOTSUP) counts as synced.
void DosSync(DosFile& file);
void DosSyncDirectory(const DosFile& file);

// Whether the file is open with write access (an open for reading only can write nothing back).
bool DosCanWrite(const DosFile& file);

// One read service at the current position that reports how many bytes it moved; fewer than
// count is not an error here (a run of records read near the end of the file).
void DosReadSome(DosFile& file, void* buffer, uint16_t count, uint16_t& moved);

}  // namespace kestro::internal
