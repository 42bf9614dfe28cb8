// kestro info: what a file block holds: records used, free and last; per key its length,
// duplicates, entries, height, pages in use and free, fill factor; the file sizes.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "checker.h"
#include "commands.h"
#include "errors.h"
#include "output.h"
#include "progress.h"
#include "schema.h"
#include "store.h"

namespace kestro_cli {

namespace {

struct InfoOptions {
  std::string file;
  std::string schema;
  bool json = false;
};

int64_t FileBytes(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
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
  doc["dataFile"] = {{"name", path.dataFile()}, {"bytes", FileBytes(geometry.dataName)}};
  if (keys > 0)
    doc["indexFile"] = {{"name", path.indexFile()},
                        {"bytes", FileBytes(geometry.indexName)},
                        {"rowSize", geometry.rowSize},
                        {"rows", geometry.rowCount + 1}};
  doc["records"] = {{"length", records.slotSize},
                    {"used", records.slotCount - records.freeCount},
                    {"free", records.freeCount},
                    {"last", records.slotCount}};
  doc["keys"] = nlohmann::ordered_json::array();
  for (int k = 1; k <= keys; ++k) {
    const KestroSectionInfo key = store.Section(k);
    const int32_t inUse = key.slotCount - key.freeCount;
    nlohmann::ordered_json item;
    item["number"] = k;
    if (schema && k <= static_cast<int>(schema->keys.size()))
      item["name"] = schema->keys[k - 1].name;
    item["length"] = key.keyLength;
    item["duplicates"] = key.allowDuplicates != 0;
    item["entries"] = key.keyTotal;
    item["height"] = IndexHeight(store.fb(), k, key.root);
    item["pagesInUse"] = inUse;
    item["pagesFree"] = key.freeCount;
    item["fill"] = inUse > 0 ? static_cast<double>(key.keyTotal) / (62.0 * inUse) : 0.0;
    doc["keys"].push_back(item);
  }
  if (o.json) {
    std::cout << JsonText(doc, 2) << '\n';
    return kExitOk;
  }
  std::cout << "data file   " << path.dataFile() << "  "
            << Grouped(doc["dataFile"]["bytes"].get<int64_t>()) << " bytes\n";
  if (keys > 0) {
    std::cout << "index file  " << path.indexFile() << "  "
              << Grouped(doc["indexFile"]["bytes"].get<int64_t>()) << " bytes ("
              << Grouped(geometry.rowCount + 1) << " rows of " << Grouped(geometry.rowSize)
              << ")\n";
  }
  std::cout << "records     length " << records.slotSize << ", used "
            << Grouped(records.slotCount - records.freeCount) << ", free "
            << Grouped(records.freeCount) << ", last " << Grouped(records.slotCount) << '\n';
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
  sub->add_flag("--json", o->json, "Print one JSON document");
  sub->footer("Opens the files for reading only (others may read them meanwhile, not write).");
  sub->callback([o, &run] { run = [o] { return RunInfo(*o); }; });
}

}  // namespace kestro_cli
