// Scratch files beside a file block: temporary files of a bulk job (the sorted runs of an index
// build), named after the index file with the extension "~" + key digit + one of 0-9A-Z. Each is
// made new (never over an existing file), read and written through the DOS layer, and deleted
// by its owner.
#pragma once

#include <cstdint>

#include "dosfile/dos_file.h"
#include "fileblock/file_block.h"

namespace kestro::internal {

// Creates a new scratch file for key `key` of fb, open read/write, trying the names in turn from
// the one after `mark` (which it updates to the name made) and skipping those taken. Fails with
// the create's code, or ErrDosIo when every name is taken.
void CreateScratchFile(const FileBlock* fb, int16_t key, DosFile& file, int& mark);

}  // namespace kestro::internal
