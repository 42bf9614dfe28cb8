// Following free chains and reading runs of records.
#include "examine/walk.h"

#include <algorithm>

#include "base/errors.h"
#include "base/files.h"

namespace kestro_cli {

namespace {

// Counts the slots the files really hold, follows a section's free chain and reads records in
// runs. The counts come from file lengths, and CappedSection lowers a header's slot count to them,
// which bounds both the table and the walk of WalkFreeChain when it is given the capped section.
// Faults in a chain are gathered in the result, not thrown. Clamp brings 64-bit counts into the
// range of slot numbers.
int32_t Clamp(int64_t n) { return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX)); }

}  // namespace

int32_t RecordsInFile(const KestroFileBlockInfo& geometry, int32_t recordLength) {
  if (recordLength < 1) return 0;
  const int64_t length = FileLength(geometry.dataName);
  // The division drops a partial record at the end: 250 bytes after the header at length 100 make
  // 2 records.
  return length < KestroDataHeaderBytes ? 0
                                        : Clamp((length - KestroDataHeaderBytes) / recordLength);
}

int32_t PagesInFile(const KestroFileBlockInfo& geometry) {
  if (geometry.rowSize < 1) return 0;
  const int64_t length = FileLength(geometry.indexName);
  // One row is not counted as a page: 2048 bytes in rows of 512 give 3. Clamp turns the -1 of an
  // empty file into 0.
  return length < 0 ? 0 : Clamp(length / geometry.rowSize - 1);
}

KestroSectionInfo CappedSection(KestroSectionInfo info, int32_t slots) {
  info.slotCount = std::min(info.slotCount, slots);
  return info;
}

FreeChain WalkFreeChain(const kestro::FileBlock& fb, int section, const KestroSectionInfo& info,
                        const std::string& what) {
  FreeChain chain;
  const int32_t slots = std::max<int32_t>(info.slotCount, 0);
  // Slots are numbered from 1, hence the extra element; index 0 stays false.
  chain.isFree.assign(static_cast<size_t>(slots) + 1, false);
  const std::string unit = section == 0 ? "record" : "page";
  int32_t slot = info.firstFree;
  int32_t previous = 0;
  auto fault = [&](const std::string& message) {
    chain.sound = false;
    chain.wellFormed = false;
    chain.problems.push_back(what + ": " + message);
  };
  while (slot != -1) {
    const std::string from = previous == 0 ? "the head" : unit + " " + std::to_string(previous);
    if (slot < 1 || slot > slots) {
      fault("the link from " + from + " leads to " + std::to_string(slot) + ", outside 1.." +
            std::to_string(slots));
      break;
    }
    // Every pass marks a new slot, so this test ends a cycle after at most slots passes.
    if (chain.isFree[slot]) {
      fault(unit + " " + std::to_string(slot) + " is reached twice (a cycle, after " +
            std::to_string(chain.length) + " " + unit + "s" +
            (section == 0 ? "; a record deleted twice?)" : ")"));
      break;
    }
    chain.isFree[slot] = true;
    chain.order.push_back(slot);
    ++chain.length;
    const std::optional<int32_t> next = kestro::slot_link(fb, section, slot);
    if (!next) {
      fault("the link in " + unit + " " + std::to_string(slot) + " cannot be read");
      break;
    }
    previous = slot;
    slot = *next;
  }
  // Compared only for a chain followed to its end, as a fault leaves a partial length. A chain of
  // 3 against a count of 5 stays wellFormed but is not sound.
  if (chain.wellFormed && chain.length != info.freeCount) {
    chain.sound = false;
    chain.problems.push_back(what + ": the chain holds " + std::to_string(chain.length) + " " +
                             unit + "s, the header counts " + std::to_string(info.freeCount));
  }
  return chain;
}

int32_t ReadRecords(const kestro::FileBlock& fb, int32_t recordLength, int32_t first, int32_t last,
                    const std::function<bool(int32_t, const uint8_t*)>& visit) {
  if (recordLength < 1 || first > last) return 0;
  // Records of 100 bytes are read 655 at a time, 65500 bytes in all.
  const int32_t perRun = std::max<int32_t>(1, 65535 / recordLength);
  std::vector<uint8_t> buffer(static_cast<size_t>(perRun) * recordLength);
  int32_t read = 0;
  for (int32_t n = first; n <= last;) {
    const int32_t count = std::min<int32_t>(perRun, last - n + 1);
    // Record lengths are at most 32767 bytes, so a run is at most one read.
    const int32_t got =
        fb.read_block(n, count, std::as_writable_bytes(std::span<uint8_t>(buffer))).value_or(0);
    for (int32_t i = 0; i < got; ++i) {
      ++read;
      // The record at which visit returns false is included in the count.
      if (!visit(n + i, buffer.data() + static_cast<size_t>(i) * recordLength)) return read;
    }
    // A failed read counts as 0 records through value_or, so it ends the loop just as the end of
    // the file does.
    if (got < count) break;
    n += count;
  }
  return read;
}

}  // namespace kestro_cli
