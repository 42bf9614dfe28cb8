// What a rebuild does with the records it keeps: a partial last record saved aside and cut off,
// the old free chain followed again through the records, and records that look deleted (all
// zeros, or a free link) saved beside the files as NAME.MDA.suspect.
#include "commands/rebuild_records.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"

namespace kestro_cli {

namespace {

// A free name beside the data file for bytes set aside: NAME.MDA.<what>, or .<what>.2 and so on.
std::string SideFile(const std::string& dataFile, const std::string& what) {
  std::string name = dataFile + "." + what;
  for (int i = 2; FileLength(name) >= 0; ++i)
    name = dataFile + "." + what + "." + std::to_string(i);
  return name;
}

// The old chain is followed through the records themselves, which the rebuild left as they were;
// deleting them again from the tail makes the same chain. Of files that were not closed the
// header is older than the records: the chain is taken only when it is exactly as long as that
// header says, since records taken from it since then hold data where the links were.
bool RestoreFreeChain(Block& block, const OldState& old, FreeChain& chain,
                      std::vector<int32_t>& oldChainRecords, RebuildReport::FreeRecords& report) {
  const KestroSectionInfo records = block.Section(0);
  chain = FreeChain{};
  chain.isFree.assign(static_cast<size_t>(records.slotCount) + 1, false);
  report.reached = true;
  report.oldHeaderCount = old.records.freeCount;
  if (old.records.firstFree == -1 && old.records.freeCount == 0) {
    report.none = true;
    return true;
  }
  KestroSectionInfo oldChain = old.records;
  oldChain.slotCount = records.slotCount;
  FreeChain walked = WalkFreeChain(block.fb(), 0, oldChain, "the old record free chain");
  oldChainRecords = walked.order;
  const bool usable = old.closedCleanly ? walked.wellFormed : walked.sound;
  if (!usable) {
    report.problems = walked.problems;
    return false;
  }
  for (auto it = walked.order.rbegin(); it != walked.order.rend(); ++it) {
    block.Check(block.fb().erase(*it), "cannot delete record " + std::to_string(*it) + " again");
  }
  report.restored = true;
  report.count = walked.length;
  chain = std::move(walked);
  return true;
}

// Whether the links that start at `at` (a record's first 4 bytes) lead where a free chain leads:
// to -1, or to a record the old free chain held, every link in 1..last and none met twice. state:
// 0 not known, 1 on the walk now, 2 leads there, 3 does not; records of the old chain start at 2.
bool LeadsIntoAFreeChain(int32_t at, const std::vector<int32_t>& link,
                         std::vector<uint8_t>& state) {
  const int32_t last = static_cast<int32_t>(link.size()) - 1;
  std::vector<int32_t> path;
  uint8_t result = 3;
  for (;; at = link[at]) {
    if (at == -1 || (at >= 1 && at <= last && state[at] == 2)) {
      result = 2;
      break;
    }
    if (at < 1 || at > last || state[at] != 0) break;
    state[at] = 1;
    path.push_back(at);
  }
  for (int32_t n : path) state[n] = result;
  return result == 2;
}

// What every record begins with, as a free-chain link would, and whether it is all zeros.
struct RecordHeads {
  std::vector<int32_t> link;  // [1..last]: the first 4 bytes, little-endian
  std::vector<bool> zero;
};

RecordHeads ReadRecordHeads(const Block& block, int32_t last, int32_t length) {
  RecordHeads heads{std::vector<int32_t>(static_cast<size_t>(last) + 1, 0),
                    std::vector<bool>(static_cast<size_t>(last) + 1, false)};
  ReadRecords(block.fb(), length, 1, last, [&](int32_t n, const uint8_t* bytes) {
    if (length >= 4) {
      heads.link[n] = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                           uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
    }
    heads.zero[n] = std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
    return true;
  });
  return heads;
}

// The live records that must be deleted ones (all zeros, or links that lead to -1 or into the
// old chain) and those that merely may be (their first 4 bytes a record number other than their
// own, or -1).
struct SuspectRecords {
  std::vector<int32_t> deleted;
  std::vector<int32_t> kept;
  int64_t zeros = 0;
};

SuspectRecords FindSuspects(const RecordHeads& heads, const FreeChain& chain, bool knownClean,
                            const std::vector<int32_t>& oldChainRecords, int32_t oldRecords,
                            int32_t length) {
  const int32_t last = static_cast<int32_t>(heads.link.size()) - 1;
  std::vector<uint8_t> state(static_cast<size_t>(last) + 1, 0);
  for (int32_t n : oldChainRecords)
    if (n >= 1 && n <= last) state[n] = 2;
  // A link may name a record the header counted that the file no longer holds, or the partial
  // one cut off after the last whole record.
  const int32_t linkLimit = std::max(last, oldRecords) + 1;
  SuspectRecords s;
  for (int32_t n = 1; n <= last; ++n) {
    if (chain.isFree[n]) continue;
    const int32_t link = heads.link[n];
    const bool mayBeLink =
        !knownClean && length >= 4 && link != n && (link == -1 || (link >= 1 && link <= linkLimit));
    if (heads.zero[n]) {
      ++s.zeros;
      s.deleted.push_back(n);
    } else if (mayBeLink && LeadsIntoAFreeChain(link, heads.link, state)) {
      s.deleted.push_back(n);
    } else if (mayBeLink) {
      s.kept.push_back(n);
    }
  }
  return s;
}

// Saves the suspects to `saved`: each its record number, 4 bytes little-endian, then its bytes.
void SaveSuspects(const Block& block, const SuspectRecords& s, int32_t length,
                  const std::string& saved) {
  errno = 0;
  std::ofstream out(saved, std::ios::binary);
  for (const std::vector<int32_t>* group : {&s.deleted, &s.kept}) {
    for (int32_t n : *group) {
      ReadRecords(block.fb(), length, n, n, [&](int32_t, const uint8_t* bytes) {
        const uint8_t number[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        out.write(reinterpret_cast<const char*>(number), 4);
        out.write(reinterpret_cast<const char*>(bytes), length);
        return true;
      });
    }
  }
  out.close();
  if (!out) {
    Fail(kExitUsage,
         saved + ": cannot save the suspect records: " + LastCause() + "; they are still live");
  }
}

// A record the rebuild would make live may hold what no record written through the library holds:
// all zeros (a hole a lost write left), or, of files not known to be clean, a free-chain link (a
// record deleted since the header was written). Every one is saved beside the files as
// NAME.MDA.suspect; those that must be deleted records are deleted again, the others stay live.
// False when any was found.
bool SetAsideSuspects(Block& block, FreeChain& chain, bool knownClean,
                      const std::vector<int32_t>& oldChainRecords, int32_t oldRecords,
                      RebuildReport& report) {
  const KestroSectionInfo records = block.Section(0);
  if (records.slotCount < 1 || records.slotSize < 1) return true;
  const SuspectRecords s =
      FindSuspects(ReadRecordHeads(block, records.slotCount, records.slotSize), chain, knownClean,
                   oldChainRecords, oldRecords, records.slotSize);
  if (s.deleted.empty() && s.kept.empty()) return true;
  const std::string saved = SideFile(block.Geometry().dataName, "suspect");
  SaveSuspects(block, s, records.slotSize, saved);
  for (int32_t n : s.deleted) {
    block.Check(block.fb().erase(n), "cannot delete suspect record " + std::to_string(n));
    chain.isFree[n] = true;
  }
  report.suspects = RebuildReport::Suspects{static_cast<int64_t>(s.deleted.size()), s.zeros,
                                            static_cast<int64_t>(s.kept.size()), saved};
  return false;
}

}  // namespace

void SavePartialRecord(const Block& block, int32_t recordLength, RebuildReport& report) {
  const std::string dataFile = block.Geometry().dataName;
  const int64_t length = FileLength(dataFile);
  if (length < KestroDataHeaderBytes || recordLength < 1) return;
  const int64_t whole = (length - KestroDataHeaderBytes) / recordLength;
  const int64_t keep = KestroDataHeaderBytes + whole * recordLength;
  if (keep == length) return;
  std::string bytes(static_cast<size_t>(length - keep), '\0');
  std::ifstream in(dataFile, std::ios::binary);
  in.seekg(keep);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string saved = SideFile(dataFile, "partial");
  errno = 0;  // the search for a free name leaves one behind
  std::ofstream out(saved, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!in || !out)
    Fail(kExitUsage,
         saved + ": cannot save the partial last record: " + LastCause() + "; nothing was changed");
  if (!TruncateFile(dataFile, keep))
    Fail(kExitUsage, dataFile + ": cannot cut off the partial last record: " + LastCause());
  report.partial = RebuildReport::Partial{length - keep, whole, saved};
}

bool RestoreDeletedRecords(Block& block, const OldState& old, FreeChain& chain,
                           RebuildReport& report) {
  std::vector<int32_t> oldChainRecords;
  bool chainRestored = RestoreFreeChain(block, old, chain, oldChainRecords, report.freeRecords);
  const bool knownClean = old.opened && old.closedCleanly && chainRestored;
  chainRestored =
      SetAsideSuspects(block, chain, knownClean, oldChainRecords, old.records.slotCount, report) &&
      chainRestored;
  return chainRestored;
}

}  // namespace kestro_cli
