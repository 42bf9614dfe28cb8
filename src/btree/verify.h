// The index verifier: every structural invariant of one key index, checked without touching the
// status pair, the cursor or the ring order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileblock/file_block.h"

namespace kestro::internal {

bool VerifyIndex(FileBlock* fb, int16_t keyNumber, char* message, size_t size);

}  // namespace kestro::internal
