// The DOS layer's services for the rollback journal and the record cache: transfers of any size
// at a position (one service each, seen by the fault hooks, the counters and the crash recorder),
// a truncation, and what the host knows of a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosfile/dos_file.h"

namespace kestro::internal {

// The journal's own transfers, which it does not see itself.
void ServiceWriteAt(DosFile& file, int64_t position, size_t count, const void* bytes);
void ServiceReadAt(DosFile& file, int64_t position, size_t count, void* bytes);
void DosTruncate(DosFile& file, int64_t length);

// The part of a positioned transfer before the host moves anything (it counts as the seek):
// the fault hook, the position range and a closed file. 0, or the DOS error to fail with.
int16_t SeekChecks(const DosFile& file, int64_t position);
void FailTransfer(int16_t dosError);
// A positioned write as DosWriteAt makes it (through the journal when one guards the file, with
// the image of what it overwrites when that is known: JournaledWrite), leaving the record cache
// alone.
void WriteAtPosition(DosFile& file, int64_t position, size_t count, const void* bytes,
                     const void* image = nullptr);
// One positioned read service, patched with the journal's held writes; false (status set) on a
// DOS error. Fewer bytes than asked for are no error here: moved tells.
bool ReadAtPosition(DosFile& file, int64_t position, size_t count, void* bytes, size_t& moved);

// The bytes [position, position + count) of the file as the record cache holds them, when they
// lie in one cached block and none of them is written behind (so they are what the file holds);
// else null. Given to the journal with a write over them, as the image of what it overwrites.
const uint8_t* CachedImageOf(const DosFile& file, int64_t position, uint32_t count);

// Whether DosReadCachedAt serves the read from the cache: the file takes part, or holds bytes
// written behind, and the place is one a read can reach.
bool CacheCanServe(const DosFile& file, int64_t position, uint16_t count);

// The length of an open file, as the host knows it (no service is made); false when it cannot tell.
bool DosLength(const DosFile& file, int64_t& length);
// The same through the cheapest call that tells it (it leaves the file's position unspecified).
bool HostLengthNow(const DosFile& file, int64_t& length);
// Whether the file named by file.Name exists and holds at least one byte (no service is made).
bool DosNamedFileHasBytes(const DosFile& file);

}  // namespace kestro::internal
