// kestro load: adds the records of a CSV or JSON-lines file, each with its keys from the
// schema. A line that cannot be added is reported with its number and leaves nothing behind.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "input.h"
#include "loader.h"
#include "progress.h"
#include "schema.h"
#include "store.h"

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
  int64_t maxErrors = -1;
};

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

// The input file, refused with the cause when it is a directory or cannot be read.
void OpenInput(const std::string& name, std::ifstream& file) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0)
    UsageError(name + ": cannot be read: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) UsageError(name + ": is a directory, not an input file");
  file.open(name, std::ios::binary);
  if (!file) UsageError(name + ": cannot be read: " + std::strerror(errno));
}

// Columns or members the schema does not name are ignored; each is reported once.
void ReportIgnored(InputReader& reader, const std::string& input, int64_t line,
                   InputFormat format) {
  const std::vector<std::string> names = reader.TakeIgnoredNames();
  if (names.empty()) return;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  std::cerr << "kestro: " << input;
  if (format == InputFormat::JsonLines) std::cerr << ":" << line;
  std::cerr << ": ignoring " << (format == InputFormat::Csv ? "column" : "member")
            << (names.size() == 1 ? " " : "s ") << list << ", not named by the schema\n";
}

int RunLoad(const LoadOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  const std::optional<Schema> schema = FindSchema(path, o.schema);
  if (!schema)
    UsageError(o.file + ": load needs a schema (--schema, or " + path.schemaFile() + ")");
  const InputFormat format = FormatFromName(o.format, o.input);
  InputOptions inputOptions;
  inputOptions.delimiter = DelimiterFromOption(o.delimiter, o.input);
  inputOptions.comment = CommentFromOption(o.comment);
  inputOptions.strictRows = o.strictRows;
  std::ifstream file;
  const bool fromStdin = o.input == "-";
  if (!fromStdin) OpenInput(o.input, file);
  std::istream& in = fromStdin ? std::cin : file;
  Store store(path);
  store.Open(Access::ReadWrite);
  const auto mismatches = SchemaMismatches(*schema, store);
  if (!mismatches.empty())
    UsageError(o.file + ": the schema does not fit the files: " + mismatches.front());

  InputReader reader(in, format, *schema, o.input, inputOptions);
  RecordAdder adder(store, *schema);
  const int64_t lines = fromStdin ? 0 : CountLines(o.input);
  Progress progress("loading", lines);
  const auto start = std::chrono::steady_clock::now();
  int64_t added = 0;
  int64_t refused = 0;
  InputRow row;
  while (reader.Next(row)) {
    progress.Update(row.line);
    ReportIgnored(reader, o.input, row.line, format);
    std::string error = row.error;
    if (error.empty()) {
      const AddOutcome outcome = adder.Add(row.record.data());
      if (outcome.ok) {
        ++added;
        continue;
      }
      error = outcome.error;
    }
    ++refused;
    progress.Finish();
    std::cerr << "kestro: " << o.input << ":" << row.line << ": " << error << '\n';
    if (o.maxErrors >= 0 && refused > o.maxErrors) {
      std::cerr << "kestro: " << o.input << ": stopping after " << refused << " refused lines\n";
      break;
    }
  }
  progress.Finish();
  store.Close();
  const double seconds = SecondsSince(start);
  std::cout << "loaded " << Grouped(added) << " record" << (added == 1 ? "" : "s") << " with "
            << schema->keys.size() << " key" << (schema->keys.size() == 1 ? "" : "s") << " each";
  if (refused > 0)
    std::cout << ", refused " << Grouped(refused) << " line" << (refused == 1 ? "" : "s");
  if (reader.shortRows() > 0)
    std::cout << "; " << Grouped(reader.shortRows()) << " short row"
              << (reader.shortRows() == 1 ? "" : "s") << " had missing cells stored empty";
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.2f s", seconds);
  std::cout << timing << " (" << Rate(added, seconds) << ")\n";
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
  sub->add_option("--format", o->format, "csv or jsonl (default: from INPUT's extension, else csv)")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  sub->add_option("--delimiter", o->delimiter,
                  "The cell delimiter: one byte, or \"tab\" (default: tab for .tsv, else comma)");
  sub->add_option("--comment", o->comment, "Skip lines that begin with this byte (e.g. \"#\")");
  sub->add_flag("--strict-rows", o->strictRows,
                "Refuse rows with fewer cells than the header (default: store the missing "
                "cells empty and count the rows)");
  sub->add_option("--max-errors", o->maxErrors,
                  "Stop after this many refused lines (default: go on)")
      ->check(CLI::NonNegativeNumber);
  sub->footer(
      "Fields missing from a line are stored empty (text) or 0; columns and JSON members the\n"
      "schema does not name are ignored (reported once). A UTF-8 byte-order mark is skipped. A\n"
      "line that does not fit, or whose key is refused (a duplicate in a unique key), is reported\n"
      "with its line number; its record and any keys already added for it are taken back. Exit 1\n"
      "when any line was refused. A progress bar is drawn when stderr is a terminal; the summary\n"
      "line goes to stdout.");
  sub->callback([o, &run] { run = [o] { return RunLoad(*o); }; });
}

}  // namespace kestro_cli
