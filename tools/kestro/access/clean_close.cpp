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

}  // namespace

std::vector<std::string> UncleanCloseSigns(const kestro::FileBlock& fb) {
  std::vector<std::string> signs;
  const Lengths l = Measure(fb);
  const KestroSectionInfo records = RecordsOf(fb);
  const int32_t length = records.slotSize;
  if (l.dataActual > l.dataExpected) {
    const int64_t extra = l.dataActual - l.dataExpected;
    std::string what = "the data file holds " + Grouped(extra) + " bytes beyond the " +
                       Grouped(records.slotCount) + " records its header counts";
    if (length > 0) {
      what += ": " + Grouped(extra / length) + " records";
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
