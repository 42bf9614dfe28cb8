// The clean-close check.
#include "access/clean_close.h"

#include "base/errors.h"
#include "base/figures.h"
#include "base/files.h"

namespace kestro_cli {

namespace {

struct Lengths {
  int64_t dataActual = -1;
  int64_t dataExpected = 0;
  int64_t indexActual = -1;
  int64_t indexExpected = 0;
  bool hasIndex = false;
};

KestroFileBlockInfo GeometryOf(const kestro::FileBlock& fb) {
  return kestro::geometry(fb).value_or(KestroFileBlockInfo{});
}

KestroSectionInfo RecordsOf(const kestro::FileBlock& fb) {
  return kestro::section(fb, 0).value_or(KestroSectionInfo{});
}

Lengths Measure(const kestro::FileBlock& fb) {
  Lengths l;
  const KestroFileBlockInfo geometry = GeometryOf(fb);
  const KestroSectionInfo records = RecordsOf(fb);
  l.dataActual = FileLength(geometry.dataName);
  l.dataExpected =
      KestroDataHeaderBytes + int64_t{std::max(records.slotCount, 0)} * records.slotSize;
  l.hasIndex = geometry.fileKeyCount > 0;
  if (l.hasIndex) {
    l.indexActual = FileLength(geometry.indexName);
    l.indexExpected = (int64_t{geometry.rowCount} + 1) * geometry.rowSize;
  }
  return l;
}

// The records on the free chain as the header gives it: FreeCount links, each in 1..SlotCount and
// met once, ending at -1. A sign when it does not check out (a record reused or deleted since the
// header was written holds other bytes where its link was).
std::vector<bool> FreeRecords(const kestro::FileBlock& fb, const KestroSectionInfo& records,
                              std::vector<std::string>& signs) {
  std::vector<bool> isFree(static_cast<size_t>(std::max(records.slotCount, 0)) + 1, false);
  int32_t steps = 0;
  for (int32_t at = records.firstFree; at != -1; ++steps) {
    if (at < 1 || at > records.slotCount || isFree[at] || steps >= records.freeCount) {
      signs.push_back("the record free chain leads to record " + std::to_string(at) + " after " +
                      Grouped(steps) + " links, which is not a free record");
      return isFree;
    }
    isFree[at] = true;
    const std::optional<int32_t> next = kestro::slot_link(fb, 0, at);
    if (!next) {
      signs.push_back("the link of free record " + std::to_string(at) + " cannot be read");
      return isFree;
    }
    at = *next;
  }
  if (steps != records.freeCount) {
    signs.push_back("the record free chain holds " + Counted(steps, "record") +
                    ", its header counts " + Grouped(records.freeCount));
  }
  return isFree;
}

// What the indexes say against the records: each tree as its header counts it (the library's
// verifier: KeyTotal, counts, order, occupancy), and every entry pointing at a record in use.
void IndexSigns(const kestro::FileBlock& fb, const KestroSectionInfo& records,
                const std::vector<bool>& isFree, std::vector<std::string>& signs) {
  const int keys = std::clamp<int>(GeometryOf(fb).fileKeyCount, 0, KestroMaxKeys);
  // The index views only read; the cursor they move is the file block's own.
  auto& block = const_cast<kestro::FileBlock&>(fb);
  for (int k = 1; k <= keys; ++k) {
    const kestro::Index index = block.index(k);
    const std::string unsound = index.verify().value_or("cannot be read");
    if (!unsound.empty()) {
      signs.push_back("key " + std::to_string(k) + " does not agree with its header (" + unsound +
                      ")");
      continue;
    }
    int64_t wrong = 0;
    int32_t example = 0;
    for (const kestro::Entry& e : index) {
      const int32_t n = e.record();
      if (n >= 1 && n <= records.slotCount && !isFree[n]) continue;
      if (wrong++ == 0) example = n;
    }
    if (wrong > 0) {
      signs.push_back("key " + std::to_string(k) + " has " + Counted(wrong, "entry", "entries") +
                      " for records that are not in use (record " + std::to_string(example) + ")");
    }
  }
}

}  // namespace

std::vector<std::string> UncleanCloseSigns(const kestro::FileBlock& fb) {
  std::vector<std::string> signs;
  const Lengths l = Measure(fb);
  const KestroSectionInfo records = RecordsOf(fb);
  const int32_t length = records.slotSize;
  if (l.dataActual > l.dataExpected) {
    const int64_t extra = l.dataActual - l.dataExpected;
    std::string what = "the data file holds " + Grouped(extra) + " bytes beyond the " +
                       Counted(records.slotCount, "record") + " its header counts";
    if (length > 0) {
      what += ": " + Counted(extra / length, "record");
      if (extra % length != 0) what += " and a partial one";
    }
    signs.push_back(what);
  } else if (l.dataActual >= 0 && l.dataActual < l.dataExpected) {
    signs.push_back("the data file is " + Grouped(l.dataActual) + " bytes, shorter than the " +
                    Grouped(l.dataExpected) + " its header counts");
  }
  if (l.hasIndex && l.indexActual > l.indexExpected) {
    const KestroFileBlockInfo geometry = GeometryOf(fb);
    signs.push_back(
        "the index file holds " +
        Grouped((l.indexActual - l.indexExpected + geometry.rowSize - 1) / geometry.rowSize) +
        " rows beyond those its headers count");
  } else if (l.hasIndex && l.indexActual >= 0 && l.indexActual < l.indexExpected) {
    signs.push_back("the index file is " + Grouped(l.indexActual) + " bytes, shorter than the " +
                    Grouped(l.indexExpected) + " its headers count");
  }
  if (!signs.empty()) return signs;
  // Lengths that agree do not make the files clean: a writer that only reused, deleted or
  // rewrote records, or whose last writes were lost, leaves them as they were.
  const std::vector<bool> isFree = FreeRecords(fb, records, signs);
  if (signs.empty()) IndexSigns(fb, records, isFree, signs);
  return signs;
}

bool LeftOpen(const kestro::FileBlock& fb) {
  const Lengths l = Measure(fb);
  return l.dataActual > l.dataExpected || (l.hasIndex && l.indexActual > l.indexExpected);
}

std::string RebuildAdvice(const FilePath& path) {
  return "'kestro rebuild " + path.given + "' recovers every record written";
}

void RequireCleanClose(const kestro::FileBlock& fb, const FilePath& path) {
  const std::vector<std::string> signs = UncleanCloseSigns(fb);
  if (signs.empty()) return;
  Fail(kExitUsage, path.given + ": the files were not closed cleanly (" + signs.front() +
                       "); nothing was changed: " + RebuildAdvice(path));
}

std::string TrimFailedTails(const kestro::FileBlock& fb) {
  const Lengths l = Measure(fb);
  std::string cut;
  const KestroFileBlockInfo geometry = GeometryOf(fb);
  if (l.dataActual > l.dataExpected && TruncateFile(geometry.dataName, l.dataExpected))
    cut += Grouped(l.dataActual - l.dataExpected) + " bytes of the data file";
  if (l.hasIndex && l.indexActual > l.indexExpected &&
      TruncateFile(geometry.indexName, l.indexExpected)) {
    cut += std::string(cut.empty() ? "" : " and ") + Grouped(l.indexActual - l.indexExpected) +
           " bytes of the index file";
  }
  return cut;
}

}  // namespace kestro_cli
