// kestro load: adds the records of a CSV or JSON-lines file, each with its keys from the
// schema. A line that cannot be added is reported with its number and leaves nothing behind.
// Every commit of a load carries its position in the input, so that after a crash --resume goes
// on from the line the files' last commit covers.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "access/block.h"
#include "access/index_builder.h"
#include "access/load_position.h"
#include "access/load_resume.h"
#include "access/record_adder.h"
#include "access/schema_files.h"
#include "access/write_session.h"
#include "base/descriptor_input.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "commands/dump_restore.h"

namespace kestro_cli {

namespace {

struct LoadOptions {
  std::string file;
  std::string input;
  std::string schema;
  std::string format;
  std::string delimiter;
  std::string comment;
  bool strictRows = false;
  bool json = false;
  int64_t maxErrors = -1;
  int64_t checkpoint = 50000;  // each checkpoint syncs both files: a few per large load
  int64_t skip = 0;            // input rows passed over (those an earlier load took)
  bool replace = false;        // a row whose unique key is there replaces that record
  bool resume = false;         // go on from the position of the files' last commit
};

// What a load did, for its summary line (or JSON document).
struct LoadTally {
  int64_t added = 0;
  int64_t replaced = 0;
  int64_t refused = 0;
  int64_t shortRows = 0;
  std::vector<std::string> ignored;  // columns or members the schema does not name
  size_t keys = 0;
  double seconds = 0;
};

nlohmann::ordered_json PoolJson() {
  const PoolFigures pool = CurrentPoolFigures();
  return {{"buffers", pool.buffers},
          {"hits", pool.hits},
          {"misses", pool.misses},
          {"writeBacks", pool.writeBacks}};
}

void PrintLoadSummary(const LoadOptions& o, const LoadTally& t) {
  if (o.json) {
    const nlohmann::ordered_json doc = {{"file", o.file},       {"input", o.input},
                                        {"loaded", t.added},    {"replaced", t.replaced},
                                        {"refused", t.refused}, {"shortRows", t.shortRows},
                                        {"ignored", t.ignored}, {"keys", t.keys},
                                        {"seconds", t.seconds}, {"pool", PoolJson()}};
    std::cout << JsonText(doc) << '\n';
    return;
  }
  std::ostream& out = Summary();
  out << "loaded " << Grouped(t.added) << " record" << (t.added == 1 ? "" : "s") << " with "
      << t.keys << " key" << (t.keys == 1 ? "" : "s") << " each";
  if (t.replaced > 0)
    out << ", replaced " << Grouped(t.replaced) << " record" << (t.replaced == 1 ? "" : "s");
  if (t.refused > 0)
    out << ", refused " << Grouped(t.refused) << " line" << (t.refused == 1 ? "" : "s");
  if (t.shortRows > 0)
    out << "; " << Grouped(t.shortRows) << " short row" << (t.shortRows == 1 ? "" : "s")
        << " had missing cells stored empty";
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.2f s", t.seconds);
  out << timing << " (" << Rate(t.added, t.seconds) << ")\n";
}

// Lines in a regular file, for the progress bar; 0 when unknown.
int64_t CountLines(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return 0;
  int64_t lines = 0;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
  }
  return lines;
}

// Columns or members the schema does not name are ignored; each is reported once.
void ReportIgnored(InputReader& reader, const std::string& input, int64_t line, InputFormat format,
                   std::vector<std::string>& ignored) {
  const std::vector<std::string> names = reader.TakeIgnoredNames();
  if (names.empty()) return;
  ignored.insert(ignored.end(), names.begin(), names.end());
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  Note() << "kestro: " << input;
  if (format == InputFormat::JsonLines) Note() << ":" << line;
  Note() << ": ignoring " << (format == InputFormat::Csv ? "column" : "member")
         << (names.size() == 1 ? " " : "s ") << list << ", not named by the schema\n";
}

// --format kestro: a full dump restored as it was. The dump is read as rows are, so that Ctrl-C
// stops a restore that waits on a pipe.
int LoadFull(const LoadOptions& o, const FilePath& path) {
  DescriptorInput input(o.input);
  std::istream in(&input);
  const std::string source = o.input == "-" ? "stdin" : o.input;
  const int code = LoadFullDump(in, source, path, o.checkpoint, o.json);
  if (!input.failure().empty()) Fail(kExitUsage, source + ": cannot read on: " + input.failure());
  return code;
}

// A load into a file block that holds nothing adds the records first and then builds each index
// in one sorted pass. The lines whose key a unique index refuses (as adding keys line by line
// would: a key that an earlier kept line holds) are reported and their records taken back at the
// end. Until the load closes the files, a plain open sees the file block as it was, empty.
class BulkIndexes {
 public:
  BulkIndexes(Block& block, const Schema& schema)
      : block_(block), schema_(schema), builder_(block) {}

  void Add(int32_t n, const uint8_t* record, int64_t line) {
    builder_.AddRecord(schema_, n, record);
    if (static_cast<size_t>(n) >= lineOf_.size()) lineOf_.resize(static_cast<size_t>(n) + 1, 0);
    lineOf_[static_cast<size_t>(n)] = line;
  }

  // Takes back the refused lines and writes the indexes; the number of lines refused.
  int64_t Finish(const std::string& input, Progress& progress) {
    const std::map<int32_t, Refusal> refused = builder_.Refusals();
    std::vector<std::pair<int64_t, std::string>> report;
    for (const auto& [n, why] : refused) {
      const kestro::Status status = kestro::Status::failure(ErrDuplicateKey);
      report.emplace_back(lineOf_[static_cast<size_t>(n)],
                          "key " + schema_.keys[static_cast<size_t>(why.key) - 1].name + ": " +
                              kestro::to_string(status) + " (\"" +
                              KeyText(schema_, why.key, why.value) + "\")");
      block_.Check(block_.fb().erase(n), "cannot take back record " + std::to_string(n));
    }
    std::sort(report.begin(), report.end());
    progress.Finish();
    for (const auto& [line, error] : report)
      std::cerr << "kestro: " << input << ":" << line << ": " << error << '\n';
    builder_.Finish(refused);
    return static_cast<int64_t>(refused.size());
  }

 private:
  Block& block_;
  const Schema& schema_;
  IndexBuilder builder_;
  std::vector<int64_t> lineOf_;  // by record number
};

// After a failed sorted build the file block is made empty again, as it was before the load.
[[noreturn]] void EmptyAgain(Block& block, const Schema& schema, const ToolError& error) {
  try {
    block.Close();
  } catch (const ToolError&) {
  }
  block.Declare(schema.recordLength, schema.Declarations());
  block.Create();
  Fail(error.exitCode(), std::string(error.what()) + "; " + block.path().given +
                             " was left empty, as it was before the load");
}

// The schema a load needs: --schema, else the one stored beside the files.
Schema SchemaForLoad(const LoadOptions& o, const FilePath& path) {
  std::optional<Schema> schema = FindSchema(path, o.schema);
  if (!schema)
    UsageError(o.file + ": load needs a schema (--schema, or " + path.schemaFile() + ")");
  return std::move(*schema);
}

InputOptions InputOptionsFrom(const LoadOptions& o) {
  InputOptions options;
  options.delimiter = DelimiterFromOption(o.delimiter, o.input, o.format);
  options.comment = CommentFromOption(o.comment);
  options.strictRows = o.strictRows;
  return options;
}

// Opens the files for writing, refused when their records or keys differ from the schema's.
void OpenFitting(Block& block, const Schema& schema, const LoadOptions& o) {
  block.Open(Access::ReadWrite);
  const auto mismatches = SchemaMismatches(schema, block);
  if (!mismatches.empty())
    UsageError(o.file + ": the schema does not fit the files: " + mismatches.front());
}

// What the row-by-row part of a load works on and counts, shared by the steps below.
struct RowLoad {
  const LoadOptions& o;
  const Schema& schema;
  const LoadPosition& options;  // what a line does, as a commit's tag keeps it
  InputReader& reader;
  Block& block;
  RecordAdder& adder;
  std::optional<BulkIndexes>& bulk;
  WriteSession& session;
  Progress& progress;
  LoadTally& tally;
  int64_t rowsTaken = 0;  // rows added, replaced, refused or passed over by --skip
  int64_t through = 0;    // the line of the last of them
};

void CountTaken(RowLoad& l, const InputRow& row) {
  ++l.rowsTaken;
  l.through = row.line;
}

// Where the load stands after the row last taken, for the tag of a commit made now.
std::string PositionTag(RowLoad& l) {
  LoadPosition p = l.options;
  p.inputDigest = l.reader.digest();
  p.offset = l.reader.taken();
  p.line = l.through;
  p.rows = l.rowsTaken;
  return EncodeLoadPosition(p);
}

// The options of this load as a commit's tag keeps them.
LoadPosition PositionOptions(const LoadOptions& o, const Schema& schema, InputFormat format,
                             const InputOptions& input) {
  LoadPosition p;
  p.format = format == InputFormat::Csv ? LoadPosition::kDelimitedText : LoadPosition::kJsonLines;
  p.delimiter = format == InputFormat::Csv ? static_cast<uint8_t>(input.delimiter) : 0;
  p.comment = input.comment < 0 ? 0 : static_cast<uint8_t>(input.comment);
  p.flags = static_cast<uint8_t>((o.strictRows ? LoadPosition::kStrictRows : 0) |
                                 (o.replace ? LoadPosition::kReplace : 0));
  p.schemaDigest = kestro::schema::DigestBytes(JsonText(schema.ToJson()));
  return p;
}

// A sorted build adds only the record here; a replacing load looks up the row's unique keys.
AddOutcome AddRecord(RowLoad& l, const InputRow& row) {
  if (l.bulk) return l.adder.AddRecordOnly(row.record.data());
  if (l.o.replace) return l.adder.AddOrReplace(row.record.data());
  return l.adder.Add(row.record.data());
}

void KeepRow(RowLoad& l, const InputRow& row, const AddOutcome& outcome) {
  if (l.bulk) {
    try {
      l.bulk->Add(outcome.record, row.record.data(), row.line);
    } catch (const ToolError& e) {
      EmptyAgain(l.block, l.schema, e);
    }
  }
  ++(outcome.replaced ? l.tally.replaced : l.tally.added);
  CountTaken(l, row);
  l.session.Done();
}

// Reports a refused line; false when --max-errors says to stop.
bool RefuseRow(RowLoad& l, const InputRow& row, const std::string& error) {
  ++l.tally.refused;
  CountTaken(l, row);
  l.progress.Finish();
  std::cerr << "kestro: " << l.o.input << ":" << row.line << ": " << error << '\n';
  if (l.o.maxErrors >= 0 && l.tally.refused > l.o.maxErrors) {
    std::cerr << "kestro: " << l.o.input << ": stopping after " << l.tally.refused
              << " refused lines\n";
    return false;
  }
  return true;
}

// Adds or refuses one row read; false when the load stops there.
bool TakeRow(RowLoad& l, const InputRow& row) {
  std::string error = row.error;
  if (error.empty()) {
    const AddOutcome outcome = AddRecord(l, row);
    if (outcome.ok) {
      KeepRow(l, row, outcome);
      return true;
    }
    if (EndsTheCommand(outcome.code)) {
      l.session.Failed(l.o.input + ":" + std::to_string(row.line), outcome.error, outcome.code);
      return false;
    }
    error = outcome.error;
  }
  return RefuseRow(l, row, error);
}

void ReadRows(RowLoad& l, InputReader& reader, InputFormat format) {
  InputRow row;
  while (l.session.goOn() && reader.Next(row)) {
    if (!l.session.goOn()) break;  // the signal came while the row was read: it may be cut short
    l.progress.Update(row.line);
    ReportIgnored(reader, l.o.input, row.line, format, l.tally.ignored);
    if (l.rowsTaken < l.o.skip) {
      CountTaken(l, row);
      continue;
    }
    if (!TakeRow(l, row)) break;
  }
  l.progress.Finish();
}

// A sorted build writes its indexes now; the lines a unique key refused count as refused.
void FinishBulk(RowLoad& l) {
  if (!l.bulk) return;
  try {
    const int64_t taken = l.bulk->Finish(l.o.input, l.progress);
    l.tally.added -= taken;
    l.tally.refused += taken;
  } catch (const ToolError& e) {
    EmptyAgain(l.block, l.schema, e);
  }
}

// How far the load came; when cut short, the command that goes on from there.
std::string ProgressText(const RowLoad& l, bool cutShort) {
  std::string text = "loaded " + Counted(l.tally.added, "record") + "; input read through line " +
                     Grouped(l.through);
  if (cutShort) {
    text += " (to go on from there: kestro load " + l.o.file + " " + l.o.input + " --skip " +
            std::to_string(l.rowsTaken) + ")";
  }
  return text;
}

int LoadExitCode(const RowLoad& l, int stopped, const DescriptorInput& input,
                 const std::string& progressText) {
  if (stopped >= 0) return stopped;
  if (!input.failure().empty()) {
    Fail(kExitUsage, l.o.input + ": cannot read on after line " + Grouped(l.through) + ": " +
                         input.failure() + "; " + progressText);
  }
  return l.tally.refused > 0 ? kExitProblems : kExitOk;
}

int RunLoad(const LoadOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  if (o.format == "kestro") {
    if (o.resume) UsageError("--resume: a restore that stops puts the target back; run it again");
    return LoadFull(o, path);
  }
  if (o.resume && o.skip > 0) UsageError("give either --resume or --skip");
  const Schema schema = SchemaForLoad(o, path);
  const InputFormat format = FormatFromName(o.format, o.input);
  InputOptions inputOptions = InputOptionsFrom(o);
  DescriptorInput input(o.input);
  std::istream in(&input);
  Block block(path);
  const LoadPosition options = PositionOptions(o, schema, format, inputOptions);
  InputReader reader(in, format, schema, o.input, inputOptions);
  const PassedRows passed =
      o.resume ? ResumeAtLastCommit(block, reader, o.file, o.input, options) : PassedRows{};
  OpenFitting(block, schema, o);

  RecordAdder adder(block, schema);
  std::optional<BulkIndexes>
      bulk;  // a replacing load looks up each row, so it adds keys as it goes
  if (!schema.keys.empty() && !o.replace && HoldsNothing(block)) bulk.emplace(block, schema);
  const int64_t lines = input.regular() ? CountLines(o.input) : 0;  // a pipe is read once
  Progress progress("loading", lines);
  const auto start = std::chrono::steady_clock::now();
  LoadTally tally;
  // A sorted build writes the indexes at the end: checkpoints before then would show records
  // without their keys.
  WriteSession session(block, bulk ? 0 : o.checkpoint);
  RowLoad l{o, schema, options, reader, block, adder, bulk, session, progress, tally};
  l.rowsTaken = passed.rows;
  l.through = passed.line;
  // The load's first commit says where it starts; a crash before the next one (or before the end
  // of a sorted build, which makes none) leaves the files as they were here.
  block.Checkpoint(PositionTag(l));
  session.TagCheckpoints([&l] { return PositionTag(l); });
  ReadRows(l, reader, format);
  FinishBulk(l);
  const bool cutShort = session.failed() || StopRequested() || !input.failure().empty();
  const std::string progressText = ProgressText(l, cutShort);
  const int stopped = session.Finish(progressText);
  tally.seconds = SecondsSince(start);
  tally.shortRows = reader.shortRows();
  tally.keys = schema.keys.size();
  PrintLoadSummary(o, tally);
  return LoadExitCode(l, stopped, input, progressText);
}

// How the input is read: its format, delimiter, comments and short rows.
void AddInputOptions(CLI::App* sub, LoadOptions& o) {
  sub->add_option(
         "--format", o.format,
         "csv, tsv, jsonl, json (JSON lines, as dump writes them), or kestro (a dump --format "
         "kestro, restored into a new or empty file block; default: from INPUT's extension, "
         "else csv)")
      ->check(CLI::IsMember({"csv", "tsv", "jsonl", "json", "kestro"}));
  sub->add_option("--delimiter", o.delimiter,
                  "The cell delimiter: one byte, or \"tab\" (default: tab for .tsv, else comma)");
  sub->add_option("--comment", o.comment, "Skip lines that begin with this byte (e.g. \"#\")");
  sub->add_flag("--strict-rows", o.strictRows,
                "Refuse rows with fewer cells than the header (default: block the missing "
                "cells empty and count the rows)");
}

// How the rows are taken: skipped, replacing, up to some errors, with checkpoints.
void AddRowOptions(CLI::App* sub, LoadOptions& o) {
  sub->add_option("--skip", o.skip,
                  "Pass over the first N rows of the input (after its header): those a load that "
                  "stopped had taken, as its last message says")
      ->check(CLI::NonNegativeNumber);
  sub->add_flag("--resume", o.resume,
                "After a crash (a kill, a power loss): go on from the line that the files' last "
                "commit covers; give the INPUT and options of the interrupted load, which are "
                "checked");
  sub->add_flag("--replace", o.replace,
                "A row whose value of a unique key is in the file block replaces that record "
                "(and moves its keys) instead of being refused");
  sub->add_option("--max-errors", o.maxErrors,
                  "Stop after this many refused lines (default: go on)")
      ->check(CLI::NonNegativeNumber);
  sub->add_option("--checkpoint", o.checkpoint,
                  "Make the files on disk complete every N records, so a crash loses at most "
                  "what came after the last checkpoint to a plain open (0: none between the "
                  "load's start and its end; a load into an empty file block writes none)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
}

}  // namespace

void AddLoadCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<LoadOptions>();
  CLI::App* sub =
      app.add_subcommand("load", "Add the records of a CSV or JSON-lines file, with their keys");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("INPUT", o->input,
                  "CSV with a header row naming the fields, or JSON lines; - for stdin")
      ->required();
  sub->add_option("--schema", o->schema,
                  "Schema of the records (default: NAME.json beside the files)");
  AddInputOptions(sub, *o);
  sub->add_flag("--json", o->json, "Print the summary as one JSON object");
  AddRowOptions(sub, *o);
  sub->footer(
      "Fields missing from a line are stored empty (text) or 0; columns and JSON members the\n"
      "schema does not name are ignored (reported once). A UTF-8 byte-order mark is skipped. A\n"
      "line that does not fit, or whose key is refused (a duplicate in a unique key), is reported\n"
      "with its line number; its record and any keys already added for it are taken back. Exit 1\n"
      "when any line was refused. A progress bar is drawn when stderr is a terminal; the summary\n"
      "line goes to stdout. Into a file block that holds nothing, the records are added first and\n"
      "each index is built in one sorted pass at the end (lines refused by a unique key are then\n"
      "reported after the input is read); until the files are closed a plain open sees the file\n"
      "block empty, as before. --max-errors counts the lines refused while reading. Each commit\n"
      "keeps the load's place in the input (the line, the byte, a digest of the input so far):\n"
      "after a crash, --resume with the same input and options goes on from the next line.");
  sub->callback([o, &run] { run = [o] { return RunLoad(*o); }; });
}

}  // namespace kestro_cli
