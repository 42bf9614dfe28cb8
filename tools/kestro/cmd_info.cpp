// kestro info: what a file block holds: records used, free and last; per key its length,
// duplicates, entries, height, pages in use and free, fill factor; the file sizes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>

#include "checker.h"
#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format_options.h"
#include "progress.h"
#include "schema_files.h"
#include "settings.h"
#include "store.h"
#include "walk.h"

namespace kestro_cli {

namespace {

// Gathers the figures of a file block into one JSON document and prints either that document or a
// text form of it. RunInfo takes most numbers from the headers, while IndexHeight and
// MeasurePageFill read the index pages themselves. The page pool counters are fetched after that
// reading, so they include it. Since the text takes its key figures from the document, a field
// renamed or removed there must be changed in the printing code too.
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

// Visits the tree with a list of pending pages instead of recursion; the order does not matter, as
// pages are only counted. An index without a root gives empty bands and counts as complete.
PageFill MeasurePageFill(FileBlockHandle fb, int key, const KestroSectionInfo& section) {
  PageFill fill;
  if (section.root == 0) return fill;
  std::vector<bool> seen(static_cast<size_t>(std::max(section.slotCount, 0)) + 1, false);
  std::vector<int32_t> pending = {section.root};
  auto page = std::make_unique<KestroPageInfo>();
  while (!pending.empty()) {
    const int32_t p = pending.back();
    pending.pop_back();
    // The range tests must come first, since p is an index into seen. A page already seen is not
    // followed again, which ends the loop even when pointers form a cycle.
    if (p < 1 || p > section.slotCount || seen[p] ||
        !KestroReadPage(fb, static_cast<int16_t>(key), p, page.get())) {
      fill.complete = false;
      continue;
    }
    seen[p] = true;
    ++fill.pages;
    // Each band spans four item counts: 31..34 give 0 and 59..62 give 7, as (62 - 31) / 4 = 7. A
    // root with 5 items would come out at -6 and is raised to 0.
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

int RunInfo(const InfoOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  const std::optional<Schema> schema = FindSchema(path, o.schema);
  Store store(path);
  store.Open(Access::ReadOnly);
  KestroFileBlockInfo geometry{};
  KestroGetFileBlockInfo(store.fb(), &geometry);
  const KestroSectionInfo records = store.Section(0);
  const int keys = store.keyCount();

  nlohmann::ordered_json doc;
  doc["file"] = o.file;
  // The host names, not the library's (which may be a short alias of a long directory).
  doc["dataFile"] = {{"name", path.dataFile()}, {"bytes", FileLength(geometry.dataName)}};
  // The indexFile member exists only when there are keys; the text output below repeats this test
  // before reading it.
  if (keys > 0)
    doc["indexFile"] = {{"name", path.indexFile()},
                        {"bytes", FileLength(geometry.indexName)},
                        {"rowSize", geometry.rowSize},
                        {"rows", int64_t{geometry.rowCount} + 1}};
  // Differences in 64 bits: the counts of a damaged header may lie anywhere in 32.
  const int32_t inFile = RecordsInFile(geometry, records.slotSize);
  doc["records"] = {{"length", records.slotSize},
                    {"used", int64_t{records.slotCount} - records.freeCount},
                    {"free", records.freeCount},
                    {"last", records.slotCount},
                    {"inFile", inFile}};
  doc["keys"] = nlohmann::ordered_json::array();
  for (int k = 1; k <= keys; ++k) {
    const KestroSectionInfo key = store.Section(k);
    const int64_t inUse = int64_t{key.slotCount} - key.freeCount;
    nlohmann::ordered_json item;
    item["number"] = k;
    // A schema may name fewer keys than the files have; the text output therefore asks whether the
    // name is there.
    if (schema && k <= static_cast<int>(schema->keys.size()))
      item["name"] = schema->keys[k - 1].name;
    item["length"] = key.keyLength;
    item["duplicates"] = key.allowDuplicates != 0;
    item["entries"] = key.keyTotal;
    item["height"] = IndexHeight(store.fb(), k, key.root);
    item["pagesInUse"] = inUse;
    item["pagesFree"] = key.freeCount;
    // The share of item places in use, from the header's KeyTotal and not from counted items. If a
    // page holds 62, then 93 entries in 2 pages give 93 / 124 = 0.75, printed as 75.0%. No pages
    // in use gives 0 instead of a division by zero.
    item["fill"] =
        inUse > 0 ? static_cast<double>(key.keyTotal) / (double{KestroPageCapacity} * inUse) : 0.0;
    const PageFill fill = MeasurePageFill(store.fb(), k, key);
    // The labels must match the bands of MeasurePageFill, four item counts each.
    item["pagesByItems"] = {{"bands", "31-34 35-38 39-42 43-46 47-50 51-54 55-58 59-62"},
                            {"pages", fill.bands},
                            {"complete", fill.complete}};
    doc["keys"].push_back(item);
  }
  // Read after the loop over the keys, whose page reads are part of what is reported.
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  const int32_t buffers = KestroGetPagePoolSize();
  doc["pool"] = {{"buffers", buffers},
                 {"bytes", int64_t{buffers} * KestroPageBufferBytes()},
                 {"hits", counters.hits},
                 {"misses", counters.misses},
                 {"writeBacks", counters.writeBacks}};
  // With --json the document is the whole output; the remarks on file length below belong to the
  // text form only.
  if (o.json) {
    std::cout << JsonText(doc, 2) << '\n';
    return kExitOk;
  }
  std::cout << "data file   " << path.dataFile() << "  "
            << Grouped(doc["dataFile"]["bytes"].get<int64_t>()) << " bytes\n";
  if (keys > 0) {
    std::cout << "index file  " << path.indexFile() << "  "
              << Grouped(doc["indexFile"]["bytes"].get<int64_t>()) << " bytes ("
              << Grouped(int64_t{geometry.rowCount} + 1) << " rows of " << Grouped(geometry.rowSize)
              << ")\n";
  }
  std::cout << "records     length " << records.slotSize << ", used "
            << Grouped(int64_t{records.slotCount} - records.freeCount) << ", free "
            << Grouped(records.freeCount) << ", last " << Grouped(records.slotCount);
  // The file as it lies beside what its header counts.
  if (inFile < records.slotCount) {
    std::cout << "; " << Grouped(inFile) << " whole records in the file: it was cut short (kestro "
              << "rebuild " << o.file << " makes the header agree with it)";
  } else if (inFile > records.slotCount) {
    std::cout << "; " << Grouped(inFile) << " whole records in the file, more than the header "
              << "counts (left open by a writer? kestro verify " << o.file << ")";
  }
  std::cout << '\n';
  for (const auto& item : doc["keys"]) {
    char fill[16];
    std::snprintf(fill, sizeof fill, "%.1f%%", item["fill"].get<double>() * 100);
    std::cout << "key " << item["number"].get<int>();
    if (item.contains("name")) std::cout << " " << item["name"].get<std::string>();
    std::cout << "  length " << item["length"].get<int>() << ", "
              << (item["duplicates"].get<bool>() ? "duplicates" : "unique") << ", "
              << Grouped(item["entries"].get<int64_t>()) << " entries, height "
              << item["height"].get<int>() << ", pages "
              << Grouped(item["pagesInUse"].get<int64_t>()) << " in use and "
              << Grouped(item["pagesFree"].get<int64_t>()) << " free, fill " << fill << '\n';
    std::array<int64_t, 8> bands{};
    // The chart is drawn from the counts stored in the document, so the tree is not walked a
    // second time.
    for (size_t b = 0; b < bands.size(); ++b) bands[b] = item["pagesByItems"]["pages"][b];
    if (item["pagesInUse"].get<int64_t>() > 0)
      std::cout << "      pages by items held: " << FillChart(bands) << '\n';
  }
  std::cout << PoolCountersLine() << " (this run)\n";
  return kExitOk;
}

}  // namespace

// The callback keeps the shared options alive and only stores the work in run; no file is opened
// while the command line is still being parsed.
void AddInfoCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<InfoOptions>();
  CLI::App* sub =
      app.add_subcommand("info", "Show what a file block holds: records, keys, pages, file sizes");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("--schema", o->schema,
                  "Schema for key names (default: NAME.json beside the files)");
  sub->add_flag("--json", o->json, "Print one JSON document");
  sub->footer("Opens the files for reading only (others may read them meanwhile, not write).");
  sub->callback([o, &run] { run = [o] { return RunInfo(*o); }; });
}

}  // namespace kestro_cli
