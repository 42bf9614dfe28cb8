// kestro delete and kestro update: records chosen by number or by a key's value, changed with
// every key kept in step: a record's keys are computed from its fields by the schema, and a
// change that a key refuses (a duplicate in a unique key) is set back whole.
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/record_adder.h"
#include "access/schema_files.h"
#include "access/write_session.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

struct EditOptions {
  std::string file;
  std::vector<int32_t> records;
  std::string key;
  std::string value;
  bool hexValue = false;
  std::vector<std::string> sets;  // update: FIELD=VALUE
  std::string schema;
  bool json = false;
};

struct Editing {
  FilePath path;
  Schema schema;
  std::unique_ptr<Block> block;
};

Editing OpenForEditing(const EditOptions& o, const char* command) {
  Editing e{ParseFilePath(o.file), {}, nullptr};
  const std::optional<Schema> schema = FindSchema(e.path, o.schema);
  if (!schema) {
    UsageError(o.file + ": " + command + " needs a schema to keep the keys in step (--schema, or " +
               e.path.schemaFile() + ")");
  }
  e.schema = *schema;
  e.block = std::make_unique<Block>(e.path);
  e.block->Open(Access::ReadWrite);
  const auto mismatches = SchemaMismatches(e.schema, *e.block);
  if (!mismatches.empty())
    UsageError(o.file + ": the schema does not fit the files: " + mismatches.front());
  return e;
}

// The records chosen: the numbers given (each must be a live record), or every record whose
// entry in the key equals the value (every part of a composite key given).
std::vector<int32_t> ChosenRecords(const EditOptions& o, const Editing& e) {
  if (o.records.empty() == o.key.empty())
    UsageError("choose the records with --record N (repeatable) or with --key K VALUE");
  const Block& block = *e.block;
  if (!o.records.empty()) {
    const KestroSectionInfo records = block.Section(0);
    const FreeChain chain = WalkFreeChain(block.fb(), 0, records, "record free chain");
    if (!chain.wellFormed) Fail(kExitProblems, o.file + ": " + chain.problems.front());
    for (const int32_t n : o.records) {
      if (n < 1 || n > records.slotCount || chain.isFree[n])
        Fail(kExitProblems, o.file + ": record " + std::to_string(n) + " is not in use");
    }
    return o.records;
  }
  if (o.value.empty() && !o.hexValue) UsageError("--key needs the VALUE to look for");
  const std::optional<Schema> schema = e.schema;
  const int k = ResolveKey(o.key, schema, block.keyCount());
  bool partial = false;
  const std::string value = KeyFromValue(schema, k, o.value, o.hexValue, &partial);
  if (partial) UsageError("--key " + o.key + ": give every part of the key");
  std::vector<int32_t> chosen;
  block.ForEachEntry(k, &value, [&](const kestro::Entry& entry, int64_t) {
    if (entry.key() != value) return false;
    chosen.push_back(entry.record());
    return true;
  });
  return chosen;
}

// Applies FIELD=VALUE settings to a record image.
void ApplySettings(const EditOptions& o, const Schema& schema, std::vector<uint8_t>& record) {
  for (const std::string& set : o.sets) {
    const size_t equals = set.find('=');
    if (equals == std::string::npos) UsageError("--set " + set + ": write FIELD=VALUE");
    const int field = schema.FieldIndex(set.substr(0, equals));
    if (field < 0) UsageError("--set " + set + ": the schema has no such field");
    try {
      EncodeFieldText(schema.fields[field], set.substr(equals + 1), record.data());
    } catch (const InputError& error) {
      UsageError("--set " + set + ": " + error.what());
    }
  }
}

const char* EditVerb(bool update) { return update ? "updated" : "deleted"; }

// What an edit did to the records chosen.
struct EditReport {
  std::string file;
  bool update = false;
  int64_t chosen = 0;
  std::vector<int32_t> changed;
  struct Refused {
    int32_t record = 0;
    std::string error;
  };
  std::vector<Refused> refused;  // left as they were
  bool complete = false;         // every chosen record was taken (no stop, no failure)
};

// Changes one record: its fields set (update), or the record taken out with its keys (delete).
AddOutcome EditRecord(const EditOptions& o, Editing& e, RecordAdder& adder, int32_t n, bool update,
                      std::vector<uint8_t>& before) {
  if (!update) return adder.Remove(n);
  Block& block = *e.block;
  block.Check(block.fb().get(n, RecordBuffer(before)), "cannot read record " + std::to_string(n),
              kExitProblems);
  std::vector<uint8_t> after = before;
  ApplySettings(o, e.schema, after);
  return adder.Change(n, before.data(), after.data());
}

// Edits the chosen records in turn; one whose change a key refuses is reported and left as it was.
void EditChosen(const EditOptions& o, Editing& e, const std::vector<int32_t>& chosen,
                RecordAdder& adder, WriteSession& session, EditReport& report) {
  std::vector<uint8_t> before(static_cast<size_t>(e.schema.recordLength));
  for (const int32_t n : chosen) {
    if (!session.goOn()) break;
    const AddOutcome outcome = EditRecord(o, e, adder, n, report.update, before);
    if (outcome.ok) {
      report.changed.push_back(n);
      continue;
    }
    if (EndsTheCommand(outcome.code)) {
      session.Failed(o.file + ": record " + std::to_string(n), outcome.error, outcome.code);
      break;
    }
    report.refused.push_back({n, outcome.error});
    std::cerr << "kestro: " << o.file << ": record " << n << ": " << outcome.error
              << "; left as it was\n";
  }
}

// "deleted 3 of 4 records"
std::string Reached(const EditReport& r) {
  return std::string(EditVerb(r.update)) + " " + Grouped(static_cast<int64_t>(r.changed.size())) +
         " of " + Counted(r.chosen, "record");
}

// The exit code.
int Edit(const EditOptions& o, EditReport& report) {
  if (report.update && o.sets.empty()) UsageError("update needs at least one --set FIELD=VALUE");
  Editing e = OpenForEditing(o, report.update ? "update" : "delete");
  Block& block = *e.block;
  const std::vector<int32_t> chosen = ChosenRecords(o, e);
  report.chosen = static_cast<int64_t>(chosen.size());
  if (chosen.empty()) {
    block.Close();
    report.complete = true;
    return kExitProblems;
  }
  RecordAdder adder(block, e.schema);
  WriteSession session(block, 0);
  EditChosen(o, e, chosen, adder, session, report);
  const int stopped = session.Finish(Reached(report));
  if (stopped >= 0) return stopped;
  report.complete = true;
  return report.refused.empty() ? kExitOk : kExitProblems;
}

void PrintEditText(const EditReport& r) {
  if (r.chosen == 0) {
    std::cout << "no record matched\n";
    return;
  }
  for (const int32_t n : r.changed) Summary() << EditVerb(r.update) << " record " << n << '\n';
  if (r.complete) Summary() << Reached(r) << '\n';
}

void PrintEditJson(const EditReport& r) {
  nlohmann::ordered_json doc = {{"file", r.file}, {"command", r.update ? "update" : "delete"}};
  doc["chosen"] = r.chosen;
  doc[EditVerb(r.update)] = r.changed;
  doc["refused"] = nlohmann::ordered_json::array();
  for (const EditReport::Refused& refused : r.refused)
    doc["refused"].push_back({{"record", refused.record}, {"error", refused.error}});
  doc["complete"] = r.complete;
  std::cout << JsonText(doc, 2) << '\n';
}

void PrintEdit(const EditOptions& o, const EditReport& r) {
  if (o.json) {
    PrintEditJson(r);
  } else {
    PrintEditText(r);
  }
}

// What was done is printed also when a record fails to be read (the error follows it).
int RunEdit(const EditOptions& o, bool update) {
  EditReport report;
  report.file = o.file;
  report.update = update;
  int code = kExitOk;
  try {
    code = Edit(o, report);
  } catch (const ToolError&) {
    if (!report.changed.empty()) PrintEdit(o, report);
    throw;
  }
  PrintEdit(o, report);
  return code;
}

CLI::App* AddEditCommand(CLI::App& app, Command& run, bool update) {
  auto o = std::make_shared<EditOptions>();
  CLI::App* sub = app.add_subcommand(
      update ? "update" : "delete",
      update ? "Change fields of records chosen by number or key value, with their keys"
             : "Delete records chosen by number or key value, with their keys");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("VALUE", o->value, "With --key: the key's value (composite: parts with commas)");
  sub->add_option("--record", o->records, "A record number, repeated");
  sub->add_option("--key", o->key, "Choose every record whose entry of this key equals VALUE");
  sub->add_flag("--hex", o->hexValue, "VALUE is given in hex");
  if (update) sub->add_option("--set", o->sets, "FIELD=VALUE, repeated")->required();
  sub->add_option("--schema", o->schema,
                  "Schema of the records (default: NAME.json beside the files)");
  AddJsonOutput(sub, o->json);
  sub->footer(
      "Every key of a changed record is kept in step with its fields; a change that a key refuses\n"
      "(a duplicate in a unique key) leaves that record as it was. Exit 1 when no record matched\n"
      "or one was refused.");
  sub->callback([o, &run, update] { run = [o, update] { return RunEdit(*o, update); }; });
  return sub;
}

}  // namespace

void AddEditCommands(CLI::App& app, Command& run) {
  AddEditCommand(app, run, false);
  AddEditCommand(app, run, true);
}

}  // namespace kestro_cli
