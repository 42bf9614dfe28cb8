// What a rebuild does with the records it keeps, before their keys are added again.
#pragma once

#include <cstdint>
#include <vector>

#include "access/block.h"
#include "commands/rebuild_report.h"
#include "examine/walk.h"

namespace kestro_cli {

// What the files said before the rebuild.
struct OldState {
  bool headerRead = false;  // the data header was read (the open may still have failed later)
  bool opened = false;      // the whole file block opened
  bool closedCleanly = false;
  kestro::Status opening;
  KestroSectionInfo records{};
  std::vector<kestro::KeySpec> keys;  // when opened
};

// A data file that ends inside a record (a write cut short) would keep failing the length check:
// the bytes of that record are saved beside the files and cut off before the rebuild counts the
// records.
void SavePartialRecord(const Block& block, int32_t recordLength, RebuildReport& report);

// Deletes again the records that were deleted before (the old free chain, when it checks out) and
// sets aside the records that look deleted; `chain` ends as the free records. False when some
// could not be told apart.
bool RestoreDeletedRecords(Block& block, const OldState& old, FreeChain& chain,
                           RebuildReport& report);

}  // namespace kestro_cli
