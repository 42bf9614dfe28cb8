// Sharing modes between opens of one file, in one process or several. Each open announces the
// access it holds and the access it denies with open-file-description locks on bytes far beyond
// any real file position, then looks for another open whose announcement conflicts.
#pragma once

#include <cstdint>

namespace kestro::internal {

struct ShareClaim {
  bool Reads = false;   // the descriptor is open for reading
  bool Writes = false;  // the descriptor is open for writing
  bool DeniesReads = false;
  bool DeniesWrites = false;
};

// The claim of an open with a valid open mode (access 0..2, sharing 0..4). Compatibility mode
// (0) denies nothing, like 4.
ShareClaim ClaimForOpenMode(uint8_t openMode);

// A create opens for reading and writing and denies nothing.
constexpr ShareClaim kCreateClaim{true, true, false, false};

enum class SharingOutcome {
  Enforced,     // announced, and no other open conflicts: the file system holds every open to it
  NotEnforced,  // the file system offers no such locks: nothing is announced or refused
  Conflict,     // another open conflicts
};

// Announces the claim on the descriptor and checks it against every other open of the file.
// On a conflict the caller closes the descriptor, which withdraws the announcement.
// Announcements are taken before the check, so of two racing opens that conflict at least one
// sees the other.
SharingOutcome ClaimSharing(int descriptor, const ShareClaim& claim);

}  // namespace kestro::internal
