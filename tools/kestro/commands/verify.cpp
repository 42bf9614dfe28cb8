// kestro verify: the full check; every problem found is listed, exit 1 when there is any.
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/clean_close.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "examine/checker.h"

namespace kestro_cli {

namespace {

// `schema` and `noSchema` exclude each other. The parser does not enforce that; RunVerify does.
struct VerifyOptions {
  std::string file;
  std::string schema;
  bool noSchema = false;
  bool json = false;
};

void PrintVerifyJson(const VerifyOptions& o, const CheckReport& report, double seconds) {
  nlohmann::ordered_json doc;
  doc["file"] = o.file;
  doc["ok"] = report.problemCount == 0;
  // This can be larger than the length of "problems": the checker counts every problem but lists
  // only the first 20 of a place, followed by one line for the rest.
  doc["problemCount"] = report.problemCount;
  doc["problems"] = nlohmann::ordered_json::array();
  for (const Problem& p : report.problems)
    doc["problems"].push_back({{"where", p.where}, {"message", p.message}});
  doc["records"] = {{"used", report.records}, {"free", report.freeRecords}};
  doc["keys"] = nlohmann::ordered_json::array();
  for (const KeySummary& k : report.keys) {
    nlohmann::ordered_json item = {{"number", k.number}};
    // A key has a name only when a schema was found that covers its number; otherwise the field is
    // left out.
    if (!k.name.empty()) item["name"] = k.name;
    item["entries"] = k.entries;
    item["pages"] = k.pages;
    item["height"] = k.height;
    doc["keys"].push_back(item);
  }
  doc["schemaChecked"] = report.schemaChecked;
  doc["closedCleanly"] = report.closedCleanly;
  // An unclean close is enough to suggest the rebuild, even when the check found no problem.
  if (!report.closedCleanly || report.problemCount > 0) doc["remedy"] = "kestro rebuild " + o.file;
  doc["seconds"] = seconds;
  std::cout << JsonText(doc, 2) << '\n';
}

void PrintVerifyText(const VerifyOptions& o, const FilePath& path, const CheckReport& report) {
  for (const Problem& p : report.problems)
    std::cout << o.file << ": " << p.where << ": " << p.message << '\n';
  // Summed over all the keys, so 100 live records with two complete indexes show as 200 entries.
  int64_t entries = 0;
  for (const KeySummary& k : report.keys) entries += k.entries;
  if (report.problemCount == 0) {
    // The good result goes through Summary(), whereas problems are written to std::cout directly.
    Summary() << o.file << ": ok: " << Counted(report.records, "record") << " ("
              << Grouped(report.freeRecords) << " free), " << report.keys.size() << " key"
              << (report.keys.size() == 1 ? "" : "s") << " with "
              << Counted(entries, "entry", "entries")
              << (report.schemaChecked ? ", records and entries agree" : "") << '\n';
  } else {
    std::cout << o.file << ": " << Grouped(report.problemCount) << " problem"
              << (report.problemCount == 1 ? "" : "s") << " found\n";
  }
  // The unclean close comes first because its line already carries the advice; the else keeps the
  // same advice from being printed twice when there are problems as well.
  if (!report.closedCleanly) {
    std::cout << o.file << ": the files were not closed cleanly (a writer was killed or the "
              << "machine stopped): " << RebuildAdvice(path) << '\n';
  } else if (report.problemCount > 0) {
    std::cout << o.file << ": " << RebuildAdvice(path) << '\n';
  }
}

int RunVerify(const VerifyOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  // Tested before the files are opened, so contradictory options are reported whatever state the
  // files are in.
  if (o.noSchema && !o.schema.empty()) UsageError("give either --schema or --no-schema");
  // With --no-schema nothing is looked up at all, not even the default beside the files. The check
  // then leaves out the comparison of records with entries.
  const std::optional<Schema> schema = o.noSchema ? std::nullopt : FindSchema(path, o.schema);
  Block block(path);
  block.Open(Access::ReadOnly);
  // The clock starts after the open, so the seconds cover the check alone. Only the JSON output
  // shows them.
  const auto start = std::chrono::steady_clock::now();
  const CheckReport report = CheckFileBlock(block, schema);
  const double seconds = SecondsSince(start);
  if (o.json) {
    PrintVerifyJson(o, report, seconds);
  } else {
    PrintVerifyText(o, path, report);
  }
  // The exit code follows the problem count alone; an unclean close without problems prints its
  // advice but does not change the code.
  return report.problemCount == 0 ? kExitOk : kExitProblems;
}

}  // namespace

void AddVerifyCommand(CLI::App& app, Command& run) {
  // Held by shared pointer since the parser and the stored job both use the options after this
  // function has returned.
  auto o = std::make_shared<VerifyOptions>();
  CLI::App* sub =
      app.add_subcommand("verify", "Check a file block through and through; exit 1 on any problem");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option(
      "--schema", o->schema,
      "Schema: also check that every record's keys are in every index and every entry "
      "points to a live record whose fields give it (default: NAME.json beside the files)");
  sub->add_flag("--no-schema", o->noSchema, "Do not use NAME.json: check the structure only");
  AddJsonOutput(sub, o->json);
  sub->footer(
      "Checks the headers against the file lengths, the record free chain (in range, no cycle,\n"
      "length equal to the free count), each key's free page chain, and each index page by page:\n"
      "order, occupancy, counts, KeyTotal, equal depth, no page reached twice and no page slot "
      "lost.\n"
      "Every problem found is listed. Opens the files for reading only.");
  sub->callback([o, &run] { run = [o] { return RunVerify(*o); }; });
}

}  // namespace kestro_cli
