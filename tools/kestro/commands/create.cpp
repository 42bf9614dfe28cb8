// kestro create: a new, empty file block from a record length and key list, or from a schema
// (which is then kept beside the files as NAME.json).
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"
#include "base/settings.h"
#include "commands/commands.h"

namespace kestro_cli {

namespace {

// Turns the command line into a declaration (a record length plus key specs) and has a Block write
// the files from it. AddCreateCommand registers the options and leaves a closure in run; RunCreate
// does the work when that closure is called. The declaration comes either from a schema or from
// the plain options, and the test for existing files comes before the first write, so a refusal
// leaves them as they were.
struct CreateOptions {
  std::string file;
  int recordLength = 0;
  std::vector<std::string> keys;
  std::string schema;
  bool force = false;
};

// Follows symbolic links, so a dangling link counts as absent; a directory of that name counts as
// present.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int RunCreate(const CreateOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  std::optional<Schema> schema;
  int recordLength = o.recordLength;
  std::vector<kestro::KeySpec> keys;
  if (!o.schema.empty()) {
    // A record length of 0 stands for an option not given, and the other branch rejects it through
    // its 1..32767 range.
    if (recordLength != 0 || !o.keys.empty())
      UsageError("give either --schema or --record-length and --key");
    schema = LoadSchemaFile(o.schema);
    recordLength = schema->recordLength;
    keys = schema->Declarations();
  } else {
    if (recordLength < 1 || recordLength > 32767)
      UsageError("--record-length must lie in 1..32767 (or give --schema)");
    if (o.keys.size() > 8) UsageError("a file block has at most 8 keys");
    for (const std::string& k : o.keys) keys.push_back(ParseKeySpec(k));
  }
  if (!o.force) {
    // All three names are tested even when no key or schema was asked for: a leftover NAME.json
    // would otherwise pass for the schema of the new file block.
    for (const std::string& f : {path.dataFile(), path.indexFile(), path.schemaFile()}) {
      if (Exists(f))
        UsageError(o.file + ": " + f + " exists already (--force replaces the file block)");
    }
  }
  Block block(path);
  block.Declare(recordLength, keys);
  block.Create();
  if (schema) {
    // Cleared so that an errno left by an earlier call is not reported as the cause of a failed
    // write.
    errno = 0;
    std::ofstream out(path.schemaFile(), std::ios::trunc);
    out << JsonText(schema->ToJson(), 2) << '\n';
    // Closed before the test, because buffered output may fail only when it is flushed.
    out.close();
    if (!out) {
      UsageError(o.file + ": cannot write the schema to " + path.schemaFile() + ": " + LastCause());
    }
  } else if (o.force && Exists(path.schemaFile())) {
    // Without this, commands that look for NAME.json by default would decode the new records with
    // the old fields.
    std::remove(path.schemaFile().c_str());  // it described the file block just replaced
  }
  std::ostream& out = Summary();
  out << "created " << path.dataFile();
  if (!keys.empty()) out << " and " << path.indexFile();
  out << ": records of " << recordLength << " bytes, " << keys.size() << " key"
      << (keys.size() == 1 ? "" : "s");
  if (schema) out << "; schema kept in " << path.schemaFile();
  out << '\n';
  return kExitOk;
}

}  // namespace

void AddCreateCommand(CLI::App& app, Command& run) {
  // The option bindings refer to these fields, and the lambdas hold copies of the pointer, so the
  // values outlive this function until run is called.
  auto o = std::make_shared<CreateOptions>();
  CLI::App* sub = app.add_subcommand("create", "Create a new, empty file block");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME, NAME at most 12 bytes")->required();
  sub->add_option("--record-length", o->recordLength, "Record length in bytes, 1..32767");
  sub->add_option("--key", o->keys,
                  "A key: LEN (1..50 bytes, unique) or LEN:dup; repeat for up to 8 keys")
      ->allow_extra_args(false);  // one value each: "--key 8 c2" leaves c2 to FILE
  sub->add_option(
      "--schema", o->schema,
      "A schema (JSON) giving the record's fields and the keys; it is copied to NAME.json "
      "beside the files, where the other commands find it");
  sub->add_flag("--force", o->force, "Replace a file block (and schema) that exists already");
  sub->footer(
      "Without --schema give --record-length and any --key options. A schema names the fields and\n"
      "builds each key from them:\n"
      "  {\"recordLength\": 64,\n"
      "   \"fields\": [\n"
      "     {\"name\": \"id\", \"offset\": 0, \"length\": 4, \"type\": \"uint\"},\n"
      "     {\"name\": \"city\", \"offset\": 4, \"length\": 16, \"type\": \"text\"},\n"
      "     {\"name\": \"name\", \"offset\": 20, \"length\": 24, \"type\": \"text\"}],\n"
      "   \"keys\": [\n"
      "     {\"name\": \"id\", \"parts\": [\"id\"], \"duplicates\": false},\n"
      "     {\"name\": \"city_name\", \"parts\": [\"city\", \"name\"], \"duplicates\": true,\n"
      "      \"fold\": \"upper\"}]}\n"
      "Types: text (NUL-padded, or \"pad\": \"space\"), uint and int (little-endian, 1/2/4/8 "
      "bytes),\n"
      "bytes (hex). In a key, integers sort numerically, text parts keep their full width except\n"
      "the last, and \"fold\": \"upper\" ignores case. A key is 1..50 bytes, at most 8 keys.");
  sub->callback([o, &run] { run = [o] { return RunCreate(*o); }; });
}

}  // namespace kestro_cli
