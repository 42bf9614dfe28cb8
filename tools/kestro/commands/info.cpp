// kestro info: what a file block holds: records used, free and last; per key its length,
// duplicates, entries, height, pages in use and free, fill factor; the file sizes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "examine/checker.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

struct InfoOptions {
  std::string file;
  std::string schema;
  bool json = false;
};

// How full the pages of one index are: pages counted by items held, in eight bands of the
// 31..62 items a page other than the root holds (the root, which may hold fewer, in the first).
struct PageFill {
  std::array<int64_t, 8> bands{};
  int64_t pages = 0;
  bool complete = true;  // false when a page could not be read or was reached twice
};

PageFill MeasurePageFill(const kestro::FileBlock& fb, int key, const KestroSectionInfo& section) {
  PageFill fill;
  if (section.root == 0) return fill;
  std::vector<bool> seen(static_cast<size_t>(std::max(section.slotCount, 0)) + 1, false);
  std::vector<int32_t> pending = {section.root};
  auto page = std::make_unique<KestroPageInfo>();
  while (!pending.empty()) {
    const int32_t p = pending.back();
    pending.pop_back();
    if (p < 1 || p > section.slotCount || seen[p] || !kestro::read_page(fb, key, p, *page)) {
      fill.complete = false;
      continue;
    }
    seen[p] = true;
    ++fill.pages;
    const int band = std::clamp((page->itemCount - 31) / 4, 0, 7);
    ++fill.bands[band];
    if (page->child0 != 0) pending.push_back(page->child0);
    for (int i = 0; i < page->itemCount; ++i) {
      if (page->items[i].child != 0) pending.push_back(page->items[i].child);
    }
  }
  return fill;
}

// "31 ▁▁▂▃▅█▇▃ 62": the bands drawn as bars scaled to the fullest band.
std::string FillChart(const std::array<int64_t, 8>& bands) {
  static const char* const bars[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const int64_t most = *std::max_element(bands.begin(), bands.end());
  std::string chart = "31 [";
  for (int64_t n : bands)
    chart += bars[most == 0 ? 0 : (n == 0 ? 0 : 1 + (n * 7 + most / 2) / most)];
  return chart + "] 62";
}

// What info shows of a file block.
struct KeyFigures {
  int number = 0;
  std::string name;  // from the schema, when it names the key
  KestroSectionInfo section{};
  int height = 0;
  PageFill fill;
  // Differences in 64 bits: the counts of a damaged header may lie anywhere in 32.
  int64_t pagesInUse() const { return int64_t{section.slotCount} - section.freeCount; }
  double fillFactor() const {
    return pagesInUse() > 0
               ? static_cast<double>(section.keyTotal) / (double{KestroPageCapacity} * pagesInUse())
               : 0.0;
  }
};

struct InfoReport {
  // The host names, not the library's (which may be a short alias of a long directory).
  std::string dataFile;
  std::string indexFile;
  int64_t dataBytes = 0;
  int64_t indexBytes = 0;
  KestroFileBlockInfo geometry{};
  KestroSectionInfo records{};
  int32_t recordsInFile = 0;  // whole records the data file holds as it lies
  std::vector<KeyFigures> keys;
  int64_t usedRecords() const { return int64_t{records.slotCount} - records.freeCount; }
  PoolFigures pool;
};

InfoReport Examine(const FilePath& path, const std::optional<Schema>& schema) {
  Block block(path);
  block.Open(Access::ReadOnly);
  InfoReport r;
  r.geometry = block.Geometry();
  r.records = block.Section(0);
  r.recordsInFile = RecordsInFile(r.geometry, r.records.slotSize);
  r.dataFile = path.dataFile();
  r.indexFile = path.indexFile();
  r.dataBytes = FileLength(r.geometry.dataName);
  r.indexBytes = FileLength(r.geometry.indexName);
  for (int k = 1; k <= block.keyCount(); ++k) {
    KeyFigures key;
    key.number = k;
    if (schema && k <= static_cast<int>(schema->keys.size())) key.name = schema->keys[k - 1].name;
    key.section = block.Section(k);
    key.height = IndexHeight(block.fb(), k, key.section.root);
    key.fill = MeasurePageFill(block.fb(), k, key.section);
    r.keys.push_back(key);
  }
  r.pool = CurrentPoolFigures();
  return r;
}

void PrintInfoJson(const InfoOptions& o, const InfoReport& r) {
  nlohmann::ordered_json doc;
  doc["file"] = o.file;
  doc["dataFile"] = {{"name", r.dataFile}, {"bytes", r.dataBytes}};
  if (!r.keys.empty())
    doc["indexFile"] = {{"name", r.indexFile},
                        {"bytes", r.indexBytes},
                        {"rowSize", r.geometry.rowSize},
                        {"rows", int64_t{r.geometry.rowCount} + 1}};
  doc["records"] = {{"length", r.records.slotSize},
                    {"used", r.usedRecords()},
                    {"free", r.records.freeCount},
                    {"last", r.records.slotCount},
                    {"inFile", r.recordsInFile}};
  doc["keys"] = nlohmann::ordered_json::array();
  for (const KeyFigures& key : r.keys) {
    nlohmann::ordered_json item;
    item["number"] = key.number;
    if (!key.name.empty()) item["name"] = key.name;
    item["length"] = key.section.keyLength;
    item["duplicates"] = key.section.allowDuplicates != 0;
    item["entries"] = key.section.keyTotal;
    item["height"] = key.height;
    item["pagesInUse"] = key.pagesInUse();
    item["pagesFree"] = key.section.freeCount;
    item["fill"] = key.fillFactor();
    item["pagesByItems"] = {{"bands", "31-34 35-38 39-42 43-46 47-50 51-54 55-58 59-62"},
                            {"pages", key.fill.bands},
                            {"complete", key.fill.complete}};
    doc["keys"].push_back(item);
  }
  doc["pool"] = {{"buffers", r.pool.buffers},
                 {"bytes", r.pool.bytes},
                 {"hits", r.pool.hits},
                 {"misses", r.pool.misses},
                 {"writeBacks", r.pool.writeBacks}};
  // Named only when asked for, so that the document of a run without them stays as it was.
  if (!RecordCacheLine().empty())
    doc["recordCache"] = {{"bytes", kestro::record_cache_size()},
                          {"writeBehind", Settings().writeBehind}};
  std::cout << JsonText(doc, 2) << '\n';
}

void PrintInfoText(const InfoOptions& o, const InfoReport& r) {
  std::cout << "data file   " << r.dataFile << "  " << Grouped(r.dataBytes) << " bytes\n";
  if (!r.keys.empty()) {
    std::cout << "index file  " << r.indexFile << "  " << Grouped(r.indexBytes) << " bytes ("
              << Grouped(int64_t{r.geometry.rowCount} + 1) << " rows of "
              << Grouped(r.geometry.rowSize) << ")\n";
  }
  std::cout << "records     length " << r.records.slotSize << ", used " << Grouped(r.usedRecords())
            << ", free " << Grouped(r.records.freeCount) << ", last "
            << Grouped(r.records.slotCount);
  // The file as it lies beside what its header counts.
  if (r.recordsInFile < r.records.slotCount) {
    std::cout << "; " << Grouped(r.recordsInFile)
              << " whole records in the file: it was cut short (kestro rebuild " << o.file
              << " makes the header agree with it)";
  } else if (r.recordsInFile > r.records.slotCount) {
    std::cout << "; " << Grouped(r.recordsInFile)
              << " whole records in the file, more than the header counts (left open by a "
                 "writer? kestro verify "
              << o.file << ")";
  }
  std::cout << '\n';
  for (const KeyFigures& key : r.keys) {
    char fill[16];
    std::snprintf(fill, sizeof fill, "%.1f%%", key.fillFactor() * 100);
    std::cout << "key " << key.number;
    if (!key.name.empty()) std::cout << " " << key.name;
    std::cout << "  length " << int{key.section.keyLength} << ", "
              << (key.section.allowDuplicates != 0 ? "duplicates" : "unique") << ", "
              << Grouped(key.section.keyTotal) << " entries, height " << key.height << ", pages "
              << Grouped(key.pagesInUse()) << " in use and " << Grouped(key.section.freeCount)
              << " free, fill " << fill << '\n';
    if (key.pagesInUse() > 0)
      std::cout << "      pages by items held: " << FillChart(key.fill.bands) << '\n';
  }
  std::cout << PoolCountersLine(r.pool) << " (this run)\n";
  const std::string records = RecordCacheLine();
  if (!records.empty()) std::cout << records << '\n';
}

int RunInfo(const InfoOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  const InfoReport report = Examine(path, FindSchema(path, o.schema));
  if (o.json) {
    PrintInfoJson(o, report);
  } else {
    PrintInfoText(o, report);
  }
  return kExitOk;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<InfoOptions>();
  CLI::App* sub =
      app.add_subcommand("info", "Show what a file block holds: records, keys, pages, file sizes");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("--schema", o->schema,
                  "Schema for key names (default: NAME.json beside the files)");
  AddJsonOutput(sub, o->json);
  sub->footer("Opens the files for reading only (others may read them meanwhile, not write).");
  sub->callback([o, &run] { run = [o] { return RunInfo(*o); }; });
}

}  // namespace kestro_cli
