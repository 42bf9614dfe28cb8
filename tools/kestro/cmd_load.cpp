// kestro load: adds the records of a CSV or JSON-lines file, each with its keys from the
// schema. A line that cannot be added is reported with its number and leaves nothing behind.
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "full_dump.h"
#include "input.h"
#include "loader.h"
#include "progress.h"
#include "schema.h"
#include "store.h"
#include "write_session.h"

namespace kestro_cli {

namespace {

// Runs the load command from parsed options to exit code. A full dump goes straight to its own
// loader; otherwise a schema must be found and fit the opened store before a line is read. Then
// the reader yields one row at a time, the adder stores its record and keys, and the write session
// counts each added record and decides whether to go on. A row error is reported and passed over,
// while an error that ends the command is handed to the session. The session is finished before
// the summary is printed, because its result can override the exit code.
struct LoadOptions {
  std::string file;
  std::string input;
  std::string schema;
  std::string format;
  int64_t maxErrors = -1;
  int64_t checkpoint = 10000;
};

// Lines in a regular file, for the progress bar; 0 when unknown.
int64_t CountLines(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return 0;
  int64_t lines = 0;
  char buffer[1 << 16];
  // A short last read sets the stream's fail state but still delivers bytes, so gcount() keeps the
  // loop going for them. A file of 150000 bytes arrives as 65536, 65536 and 18928 bytes; the next
  // read gives 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
  }
  return lines;
}

// --format kestro: a full dump restored as it was.
int LoadFull(const LoadOptions& o, const FilePath& path) {
  if (o.input == "-") return LoadFullDump(std::cin, "stdin", path, o.checkpoint);
  std::ifstream file(o.input, std::ios::binary);
  if (!file) UsageError(o.input + ": cannot be read");
  return LoadFullDump(file, o.input, path, o.checkpoint);
}

int RunLoad(const LoadOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  // Decided before the schema lookup, so restoring a full dump does not need a schema.
  if (o.format == "kestro") return LoadFull(o, path);
  const std::optional<Schema> schema = FindSchema(path, o.schema);
  if (!schema)
    UsageError(o.file + ": load needs a schema (--schema, or " + path.schemaFile() + ")");
  const InputFormat format = FormatFromName(o.format, o.input);
  // Declared at function level because the reader works through a reference to it until the loop
  // ends; for stdin it stays unopened.
  std::ifstream file;
  const bool fromStdin = o.input == "-";
  if (!fromStdin) {
    file.open(o.input, std::ios::binary);
    if (!file) UsageError(o.input + ": cannot be read");
  }
  std::istream& in = fromStdin ? std::cin : file;
  Store store(path);
  store.Open(Access::ReadWrite);
  // Checked before the first add, so a schema that does not fit leaves the records untouched. Only
  // the first mismatch is reported.
  const auto mismatches = SchemaMismatches(*schema, store);
  if (!mismatches.empty())
    UsageError(o.file + ": the schema does not fit the files: " + mismatches.front());

  InputReader reader(in, format, *schema, o.input);
  RecordAdder adder(store, *schema);
  // Counting would use up stdin, so its total stays 0, meaning unknown. A named file is counted
  // through a second stream, which leaves the read position of `in` alone.
  const int64_t lines = fromStdin ? 0 : CountLines(o.input);
  Progress progress("loading", lines);
  const auto start = std::chrono::steady_clock::now();
  int64_t added = 0;
  int64_t refused = 0;
  WriteSession session(store, o.checkpoint);
  InputRow row;
  // goOn() is asked before Next(), so no further line is taken from the input once the session
  // wants to stop, and row.line still names the last row read.
  while (session.goOn() && reader.Next(row)) {
    progress.Update(row.line);
    // A row the reader could not turn into a record brings its own error; it skips the add and
    // joins the refused lines below.
    std::string error = row.error;
    if (error.empty()) {
      const AddOutcome outcome = adder.Add(row.record.data());
      if (outcome.ok) {
        ++added;
        session.Done();
        continue;
      }
      // Such a code is not the fault of this one line, so the line is not counted as refused and
      // the loop ends whatever --max-errors says.
      if (EndsTheCommand(outcome.code)) {
        session.Failed(o.input + ":" + std::to_string(row.line), outcome.error);
        break;
      }
      error = outcome.error;
    }
    ++refused;
    // Ends the progress bar first, since it shares stderr with the message.
    progress.Finish();
    std::cerr << "kestro: " << o.input << ":" << row.line << ": " << error << '\n';
    // The limit is the number of refusals tolerated: with 2, the third refused line stops the
    // load, and with 0 the first one does. The default of -1 turns the test off.
    if (o.maxErrors >= 0 && refused > o.maxErrors) {
      std::cerr << "kestro: " << o.input << ": stopping after " << refused << " refused lines\n";
      break;
    }
  }
  progress.Finish();
  const int64_t through = session.failed() ? row.line - 1 : row.line;
  const int stopped = session.Finish("loaded " + Grouped(added) +
                                     " records; input read through line " + Grouped(through));
  const double seconds = SecondsSince(start);
  std::cout << "loaded " << Grouped(added) << " record" << (added == 1 ? "" : "s") << " with "
            << schema->keys.size() << " key" << (schema->keys.size() == 1 ? "" : "s") << " each";
  if (refused > 0)
    std::cout << ", refused " << Grouped(refused) << " line" << (refused == 1 ? "" : "s");
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.2f s", seconds);
  std::cout << timing << " (" << Rate(added, seconds) << ")\n";
  // A result of 0 or more is the exit code of a stopped session and takes precedence over the one
  // for refused lines; a negative result means the load ran to its end.
  if (stopped >= 0) return stopped;
  return refused > 0 ? kExitProblems : kExitOk;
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
  sub->add_option(
         "--format", o->format,
         "csv, jsonl, or kestro (a dump --format kestro, restored into a new or empty file "
         "block; default: from INPUT's extension, else csv)")
      ->check(CLI::IsMember({"csv", "jsonl", "kestro"}));
  sub->add_option("--max-errors", o->maxErrors,
                  "Stop after this many refused lines (default: go on)")
      ->check(CLI::NonNegativeNumber);
  sub->add_option("--checkpoint", o->checkpoint,
                  "Make the files on disk complete every N records, so a crash loses at most "
                  "what came after the last checkpoint to a plain open (0: only at the end)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  sub->footer(
      "Fields missing from a line are stored empty (text) or 0. A line that does not fit, or "
      "whose\n"
      "key is refused (a duplicate in a unique key), is reported with its line number; its record\n"
      "and any keys already added for it are taken back. Exit 1 when any line was refused. A\n"
      "progress bar is drawn when stderr is a terminal; the summary line goes to stdout.");
  // Parsing only stores the work. Both lambdas hold the shared pointer, so the options outlive
  // this function, while `run` is held by reference and must still exist when the callback fires.
  sub->callback([o, &run] { run = [o] { return RunLoad(*o); }; });
}

}  // namespace kestro_cli
