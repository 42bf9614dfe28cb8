// kestro rebuild: a consistent pair of files from the data file alone. A partial last record is
// saved beside the files and cut off; the library makes the data header anew and empty indexes;
// the tool then deletes again the records that were on the old free chain (when it checks out)
// and, with a schema, adds every live record's keys.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "access/block.h"
#include "access/clean_close.h"
#include "access/index_builder.h"
#include "access/record_adder.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"
#include "base/interrupt.h"
#include "base/progress.h"
#include "commands/commands.h"
#include "commands/rebuild_records.h"
#include "commands/rebuild_report.h"
#include "examine/checker.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

struct RebuildOptions {
  std::string file;
  std::string schema;
  int recordLength = 0;
  std::vector<std::string> keys;
  bool emptyIndexes = false;
  bool json = false;
};

// What the rebuild makes: the declaration and, with a schema, how to compute the keys.
struct Plan {
  int recordLength = 0;
  std::vector<kestro::KeySpec> keys;
};

OldState Probe(Block& block, const std::optional<Schema>& schema) {
  OldState old;
  old.opening = block.TryOpen(Access::ReadOnly);
  old.opened = old.opening.ok();
  old.records = block.Section(0);
  // A file block fresh from its declaration has section 0 all zero; an open that read the
  // data header holds its record length there even when it failed on the index file.
  old.headerRead = old.records.slotSize > 0;
  if (old.opened) {
    // Clean only when nothing disagrees: the lengths, chains and indexes, and with a schema the
    // records against their entries (a record deleted or rewritten after the last checkpoint of
    // a writer that was killed shows only there).
    old.closedCleanly = UncleanCloseSigns(block.fb()).empty() &&
                        (!schema || CheckFileBlock(block, schema).problemCount == 0);
    old.keys = block.keySpecs();
  }
  return old;
}

Plan PlanRebuild(const RebuildOptions& o, const std::optional<Schema>& schema,
                 const OldState& old) {
  Plan plan{old.records.slotSize, old.keys};
  if (schema) {
    plan.recordLength = schema->recordLength;
    plan.keys = schema->Declarations();
  } else if (o.recordLength != 0 || !o.keys.empty()) {
    if (o.recordLength != 0) plan.recordLength = o.recordLength;
    plan.keys.clear();
    for (const std::string& k : o.keys) plan.keys.push_back(ParseKeySpec(k));
  } else if (!old.opened) {
    UsageError(o.file +
               ": the keys are not known from the files; give --schema, or --key for each key");
  }
  if (plan.recordLength != old.records.slotSize) {
    UsageError(o.file + ": the record length would be " + std::to_string(plan.recordLength) +
               " but the data file's is " + std::to_string(old.records.slotSize) +
               "; every record would be misread");
  }
  if (plan.keys.size() > KestroMaxKeys) UsageError("a file block has at most 8 keys");
  if (!schema && !plan.keys.empty() && !o.emptyIndexes) {
    UsageError(o.file +
               ": without a schema the keys cannot be added again and every index would be left "
               "empty; give --schema, or --empty-indexes to rebuild all the same");
  }
  return plan;
}

// What adding the keys of the live records came to.
struct KeysAdded {
  int64_t records = 0;  // live records whose keys were given to the build
  int32_t reached = 0;  // the last record read
  std::map<int32_t, Refusal> refused;
};

// Every index is empty: the keys of all live records are sorted and each index is written in one
// pass; a record whose key a unique index refuses (as adding the keys record by record would)
// keeps none of its keys. A build that fails (a full disk) leaves the indexes empty.
KeysAdded BuildIndexes(Block& block, const Schema& schema, const FreeChain& chain,
                       const StopSignals& signals) {
  const int32_t last = block.Section(0).slotCount;
  Progress progress("adding keys", last);
  KeysAdded added;
  try {
    IndexBuilder builder(block);
    ReadRecords(block.fb(), schema.recordLength, 1, last, [&](int32_t n, const uint8_t* bytes) {
      if (signals.requested()) return false;
      added.reached = n;
      progress.Update(n);
      if (chain.isFree[n]) return true;
      builder.AddRecord(schema, n, bytes);
      ++added.records;
      return true;
    });
    progress.Finish();
    added.refused = builder.Refusals();
    builder.Finish(added.refused);
  } catch (const ToolError&) {
    progress.Finish();
    for (int k = 1; k <= block.keyCount(); ++k) block.index(k).erase_all();
    throw;
  }
  return added;
}

// Adds the keys of every live record; the exit code: 1 when any record could not be indexed,
// 128 + the signal that stopped the work (as for every writing command).
int AddKeysAgain(Block& block, const Schema& schema, const FreeChain& chain,
                 const StopSignals& signals, RebuildReport& report) {
  const int32_t last = block.Section(0).slotCount;
  const auto start = std::chrono::steady_clock::now();
  const KeysAdded added = BuildIndexes(block, schema, chain, signals);
  report.keys = RebuildReport::Keys::Added;
  const std::string refusal = kestro::to_string(kestro::Status::failure(ErrDuplicateKey));
  for (const auto& [n, why] : added.refused) {
    if (report.refused.size() == 20) break;
    report.refused.push_back({n, schema.keys[static_cast<size_t>(why.key) - 1].name,
                              KeyText(schema, why.key, why.value), refusal});
  }
  report.notIndexed = static_cast<int64_t>(added.refused.size());
  report.keysAdded = added.records - report.notIndexed;
  block.Close();
  report.seconds = SecondsSince(start);
  if (signals.requested()) {
    report.stopped = RebuildReport::Stop{signals.name(), added.reached, last};
    return signals.exitCode();
  }
  return report.notIndexed == 0 ? kExitOk : kExitProblems;
}

// The schema given or stored beside the files; it excludes a declaration given by options.
std::optional<Schema> SchemaForRebuild(const RebuildOptions& o, const FilePath& path) {
  std::optional<Schema> schema = FindSchema(path, o.schema);
  if (schema && (o.recordLength != 0 || !o.keys.empty()))
    UsageError("give either a schema or --record-length and --key");
  return schema;
}

// Reads what the files said before; refused when not even the data header could be read.
OldState ProbeOrFail(Block& block, const std::optional<Schema>& schema, RebuildReport& report) {
  const OldState old = Probe(block, schema);
  if (!old.headerRead) block.FailWith("cannot read the data file's header", old.opening);
  if (!old.opened) report.notOpened = kestro::to_string(old.opening);
  return old;
}

// The files now hold the given schema's declaration: NAME.json must say so too, or the next
// command would find the old keys there and refuse the files. False when it could not be
// written.
bool StoreGivenSchema(const RebuildOptions& o, const FilePath& path,
                      const std::optional<Schema>& schema) {
  if (o.schema.empty() || !schema) return true;
  errno = 0;
  std::ofstream out(path.schemaFile(), std::ios::trunc);
  out << JsonText(schema->ToJson(), 2) << '\n';
  out.close();
  if (out) return true;
  std::cerr << "kestro: " << path.schemaFile() << ": cannot write the schema: " << LastCause()
            << "; give --schema " << o.schema << " to the commands that follow\n";
  return false;
}

// Adds every live record's keys when there are keys and a schema to compute them; the exit code.
int RestoreKeys(Block& block, const std::optional<Schema>& schema, const Plan& plan,
                const FreeChain& chain, bool chainRestored, const StopSignals& signals,
                RebuildReport& report) {
  if (plan.keys.empty()) {
    block.Close();
    report.keys = RebuildReport::Keys::NoKeys;
    return chainRestored ? kExitOk : kExitProblems;
  }
  if (!schema) {
    block.Close();
    report.keys = RebuildReport::Keys::NoSchema;
    return kExitProblems;
  }
  const int keys = AddKeysAgain(block, *schema, chain, signals, report);
  if (keys > kExitProblems) return keys;  // stopped by a signal
  const bool keysRestored = keys == kExitOk;
  return chainRestored && keysRestored ? kExitOk : kExitProblems;
}

int Rebuild(const RebuildOptions& o, RebuildReport& report) {
  const FilePath path = ParseFilePath(o.file);
  const std::optional<Schema> schema = SchemaForRebuild(o, path);
  Block block(path);
  const OldState old = ProbeOrFail(block, schema, report);
  const Plan plan = PlanRebuild(o, schema, old);

  // From here on a stop signal is kept until the keys are being added, where it stops the work
  // at a record boundary: the headers, the partial record and the free records are done whole.
  const StopSignals signals;
  block.Declare(plan.recordLength, plan.keys);
  SavePartialRecord(block, plan.recordLength, report);
  block.Rebuild();
  const bool schemaStored = StoreGivenSchema(o, path, schema);
  report.rebuilt = true;
  report.records = block.Section(0).slotCount;
  report.recordLength = plan.recordLength;
  report.indexes = static_cast<int>(plan.keys.size());
  FreeChain chain;
  const bool chainRestored = RestoreDeletedRecords(block, old, chain, report);
  const int code = RestoreKeys(block, schema, plan, chain, chainRestored, signals, report);
  return code == kExitOk && !schemaStored ? kExitProblems : code;
}

void PrintRebuild(const RebuildOptions& o, const RebuildReport& report) {
  if (o.json) {
    PrintRebuildJson(report);
  } else {
    PrintRebuildText(report);
  }
}

// What was done is printed also when a step fails (the error follows it).
int RunRebuild(const RebuildOptions& o) {
  RebuildReport report;
  report.file = o.file;
  int code = kExitOk;
  try {
    code = Rebuild(o, report);
  } catch (const ToolError&) {
    PrintRebuild(o, report);
    throw;
  }
  PrintRebuild(o, report);
  return code;
}

}  // namespace

void AddRebuildCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<RebuildOptions>();
  CLI::App* sub = app.add_subcommand(
      "rebuild", "Make a consistent file block anew from its data file, and re-index it");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("--schema", o->schema,
                  "Schema to re-add every record's keys (default: NAME.json beside the files)");
  sub->add_option("--record-length", o->recordLength,
                  "Without a schema: the record length (default: the data file's)");
  sub->add_option("--key", o->keys,
                  "Without a schema: a key LEN or LEN:dup, repeated (default: the index file's)")
      ->allow_extra_args(false);  // one value each: "--key 8 c2" leaves c2 to FILE
  sub->add_flag("--empty-indexes", o->emptyIndexes,
                "Without a schema: rebuild although every index is left empty");
  AddJsonOutput(sub, o->json);
  sub->footer(
      "The remedy after a crash of a writer without the rollback journal (the tool keeps it, and\n"
      "its files open as of their last commit): every record whose write completed is kept. The\n"
      "data header is made anew from the file's length and every index is emptied; a partial\n"
      "last record is saved to NAME.MDA.partial and cut off. Records that were on the old free\n"
      "chain are deleted again when that chain checks out (in range, no cycle, and of files that\n"
      "were not closed, exactly as long as their header says); with a schema every live record's\n"
      "keys are added again. Records that hold all zeros, and of files not known to be clean\n"
      "records whose first 4 bytes are (or may be) a free-chain link, are saved to\n"
      "NAME.MDA.suspect (each its number, 4 bytes little-endian, then its bytes): those that must\n"
      "be deleted records are deleted again, the others stay live. Exit 1 when something could\n"
      "not be restored (a broken free chain, suspect records, keys without a schema, a refused\n"
      "key, a NAME.json that could not be written).");
  sub->callback([o, &run] { run = [o] { return RunRebuild(*o); }; });
}

}  // namespace kestro_cli
