// The DOS layer's services for the rollback journal: transfers of any size at a position (one
// service each, seen by the fault hooks, the counters and the crash recorder, but not by the
// journal itself), a truncation, and what the host knows of a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosfile/dos_file.h"

namespace kestro::internal {

void ServiceWriteAt(DosFile& file, int64_t position, size_t count, const void* bytes);
void ServiceReadAt(DosFile& file, int64_t position, size_t count, void* bytes);
void DosTruncate(DosFile& file, int64_t length);

// The length of an open file, as the host knows it (no service is made); false when it cannot tell.
bool DosLength(const DosFile& file, int64_t& length);
// Whether the file named by file.Name exists and holds at least one byte (no service is made).
bool DosNamedFileHasBytes(const DosFile& file);

}  // namespace kestro::internal
