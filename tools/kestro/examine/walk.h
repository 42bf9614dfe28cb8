// Reading a file block whole: the free chain of a section (checked as it is followed) and every
// record slot in number order, in runs of up to 64 KB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestro.hpp"

namespace kestro_cli {

struct FreeChain {
  std::vector<bool> isFree;    // [0..slotCount]; only slots reached before any fault
  std::vector<int32_t> order;  // the slots from the head on
  int32_t length = 0;
  bool sound = true;       // in range, no cycle, ends at -1, length equal to FreeCount
  bool wellFormed = true;  // in range and no cycle (the length may still disagree)
  std::vector<std::string> problems;
};

// Follows the chain of section 0 (records) or a key section (pages) from its head. Stops at the
// first slot out of range, a slot reached twice or an unreadable link, and says which.
FreeChain WalkFreeChain(const kestro::FileBlock& fb, int section, const KestroSectionInfo& info,
                        const std::string& what);

// How many records the data file and how many page rows the index file hold as they lie, and a
// section whose slot count is cut to that: a damaged header cannot make a check allocate or
// walk beyond the files.
int32_t RecordsInFile(const KestroFileBlockInfo& geometry, int32_t recordLength);
int32_t PagesInFile(const KestroFileBlockInfo& geometry);
KestroSectionInfo CappedSection(KestroSectionInfo info, int32_t slots);

// Calls visit(n, bytes) for records first..last as they lie in the data file, free ones
// included, until it returns false or the file ends. Returns the number of records read.
int32_t ReadRecords(const kestro::FileBlock& fb, int32_t recordLength, int32_t first, int32_t last,
                    const std::function<bool(int32_t, const uint8_t*)>& visit);

}  // namespace kestro_cli
