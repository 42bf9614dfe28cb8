// The commit tag: a few opaque bytes a caller attaches to a commit of a journaled file block,
// kept in the journal's header so that, after a crash and the rollback, the caller learns which
// commit the files show (a loader, the input line it had reached).
#pragma once

#include <cstdint>

#include "kestro.h"

namespace kestro::internal {

constexpr int kCommitTagMax = KestroCommitTagMax;

struct CommitTag {
  uint8_t Length = 0;  // 0: no tag
  uint8_t Bytes[kCommitTagMax] = {};
};

}  // namespace kestro::internal
