// kestro dump: records in number order, or the entries of one key in index order with their
// ranks and records; kestro count: how many records a --where chooses.
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "commands/commands.h"
#include "examine/full_dump.h"
#include "examine/record_filter.h"
#include "examine/salvage.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

// Prints the contents of a file block and serves two subcommands from one options struct: dump,
// and count, which is a record dump with the printing switched off. RunDump rejects clashing
// options, then picks a path: DumpSalvage, the full dump, DumpKey along an index, or DumpRecords
// in number order. The salvage and ordinary record paths share the filter, the refusal of bytes
// that no field carries, and EndOfRecords, which settles the exit code. Notes about damage go to
// standard error, apart from the data.
struct DumpOptions {
  std::string file;
  bool records = false;
  std::string key;
  std::string from;
  bool hexValue = false;
  // -1 means no limit; 0 is a real limit that lets no record through.
  int64_t limit = -1;
  std::string format = "text";
  bool all = false;
  std::string schema;
  bool salvage = false;
  std::vector<std::string> where;
  bool count = false;  // kestro count: the number of records chosen, nothing else
  bool json = false;   // kestro count --json
};

// True for the formats that load can read back. With --all the output holds free records too, so
// it no longer counts as loadable.
bool Loadable(const DumpOptions& o) {
  return !o.all &&
         (o.format == "csv" || o.format == "tsv" || o.format == "json" || o.format == "jsonl");
}

// A text format carries the fields and nothing else: a byte no field covers would load back as
// 0. Such a record is refused before anything is written, so that a copy never loads back
// different from its source.
void RefuseUncarried(const DumpOptions& o, const Schema& schema, const kestro::FileBlock& fb,
                     int32_t length, int32_t last, const std::function<bool(int32_t)>& isFree,
                     const RecordFilter& filter) {
  // Every byte is 0xFF, so any byte outside the fields shows up as uncarried. If the schema passes
  // even this record, no real record can fail, and the pass over the data is skipped.
  const std::vector<uint8_t> probe(static_cast<size_t>(length), 0xFF);
  if (UncarriedByte(schema, probe.data()) < 0) return;  // the fields cover every byte
  // Reads records 1 to last ahead of any output. Free records and those the filter leaves out are
  // passed over, since the dump would not print them either.
  ReadRecords(fb, length, 1, last, [&](int32_t n, const uint8_t* bytes) {
    if (isFree(n) || !filter.Matches(bytes)) return true;
    const int at = UncarriedByte(schema, bytes);
    if (at < 0) return true;
    Fail(kExitProblems, o.file + ": record " + std::to_string(n) + " holds a byte (at offset " +
                            std::to_string(at) + ") that no field of the schema covers; --format " +
                            o.format +
                            " carries the fields only and would load it back as 0. Nothing was "
                            "written: --format kestro keeps every byte (or give the schema a "
                            "field there)");
  });
}

// The records the header counts that the data file no longer holds.
int ReportCutShort(const DumpOptions& o, int32_t inFile, int32_t counted) {
  // With 990 whole records in the file and 1,000 counted, records 991 to 1,000 are the missing
  // ones.
  std::cerr << "kestro: " << o.file << ": the data file holds " << inFile
            << " whole records, its header counts " << counted
            << ": the file was cut short and the records after " << inFile
            << " are missing (kestro rebuild " << o.file
            << " makes the header agree with what is left)\n";
  return kExitProblems;
}

// kestro count's answer: the bare number, or one JSON object.
void PrintCount(const DumpOptions& o, int64_t chosen) {
  if (!o.json) {
    std::cout << chosen << '\n';
    return;
  }
  // An ordered_json keeps the members in the order written here. The conditions become an array,
  // empty when none was given.
  const nlohmann::ordered_json doc = {{"file", o.file}, {"where", o.where}, {"count", chosen}};
  std::cout << JsonText(doc) << '\n';
}

// What a dump of records ends with: the count of kestro count, and its exit code.
int EndOfRecords(const DumpOptions& o, int64_t chosen, int32_t inFile, int32_t counted) {
  // The number is printed before the test for a cut-short file, so count still answers there while
  // the exit code tells of the damage.
  if (o.count) PrintCount(o, chosen);
  if (inFile < counted) return ReportCutShort(o, inFile, counted);
  // Only count treats 0 as a failure; a dump that prints no record still succeeds.
  return o.count && chosen == 0 ? kExitProblems : kExitOk;
}

int DumpRecords(const DumpOptions& o, const Block& block, const std::optional<Schema>& schema,
                OutputFormat format) {
  int32_t first = 1;
  if (!o.from.empty()) {
    try {
      size_t used = 0;
      first = std::stoi(o.from, &used);
      // std::stoi stops at the first character it cannot use: "12x" gives 12 with used at 2, not
      // 3. The throw sends such text to the same message as text without a number or with one out
      // of range.
      if (used != o.from.size()) throw std::invalid_argument(o.from);
    } catch (const std::exception&) {
      UsageError("--from with --records is a record number, not \"" + o.from + "\"");
    }
  }
  // The count is capped at the records the data file holds, so the loops below ask for none past
  // its end. EndOfRecords later compares the capped count with the header's own, taken from
  // block.Section(0).
  const KestroSectionInfo records =
      CappedSection(block.Section(0), RecordsInFile(block.Geometry(), block.recordLength()));
  const FreeChain chain = WalkFreeChain(block.fb(), 0, records, "record free chain");
  // Problems in the free chain are reported but neither stop the dump nor change its exit code.
  for (const std::string& p : chain.problems)
    std::cerr << "kestro: " << o.file << ": " << p << '\n';
  const RecordFilter filter(o.where, schema, o.file);
  // This must come before the printer writes its header, because the refusal says that nothing was
  // written. It is skipped for count, which prints no records to load back.
  if (schema && Loadable(o) && !o.count) {
    RefuseUncarried(
        o, *schema, block.fb(), records.slotSize, records.slotCount,
        [&](int32_t n) { return static_cast<bool>(chain.isFree[static_cast<size_t>(n)]); }, filter);
  }
  RecordPrinter printer(std::cout, format, schema, 0, o.all);
  printer.SetLoadable(!o.all);
  if (!o.count) printer.Header();
  int64_t shown = 0;
  // A --from of 0 or less starts at record 1.
  ReadRecords(block.fb(), records.slotSize, std::max(first, 1), records.slotCount,
              [&](int32_t n, const uint8_t* bytes) {
                // The limit applies to the records chosen, not to those read: skipped records
                // return true without raising shown. Testing it first makes a limit of 0 stop at
                // the first record.
                if (o.limit >= 0 && shown >= o.limit) return false;
                const bool isFree = chain.isFree[n];
                if ((isFree && !o.all) || !filter.Matches(bytes)) return true;
                if (!o.count) printer.Print(n, bytes, records.slotSize, isFree);
                ++shown;
                return true;
              });
  return EndOfRecords(o, shown, records.slotCount, block.Section(0).slotCount);
}

// Walks one index and fetches the record of each entry from the data file. The walk goes by
// entries, so neither the free chain nor the record count is consulted, and a record that cannot
// be read is handed to Check.
int DumpKey(const DumpOptions& o, const Block& block, const std::optional<Schema>& schema,
            OutputFormat format) {
  const int k = ResolveKey(o.key, schema, block.keyCount());
  const int32_t length = block.recordLength();
  std::vector<uint8_t> record(static_cast<size_t>(length));
  const RecordFilter filter(o.where, schema, o.file);
  RecordPrinter printer(std::cout, format, schema, k, false);
  printer.Header();
  // Held in a local because the scan takes a pointer to it. A null pointer starts at the first
  // entry of the index, and --hex changes only how this value is read.
  const std::string from =
      o.from.empty() ? std::string() : KeyFromValue(schema, k, o.from, o.hexValue, nullptr);
  int64_t shown = 0;
  block.ForEachEntry(k, o.from.empty() ? nullptr : &from,
                     [&](const kestro::Entry& e, int64_t rank) {
                       if (o.limit >= 0 && shown >= o.limit) return false;
                       block.Check(block.fb().get(e.record(), RecordBuffer(record)),
                                   "cannot read record " + std::to_string(e.record()));
                       const EntryColumns entry{rank, std::string(e.key())};
                       printer.Print(e.record(), record.data(), length, false, &entry);
                       ++shown;
                       return true;
                     });
  return kExitOk;
}

// jsonl is json by the name load gives it.
std::string FormatName(const DumpOptions& o) { return o.format == "jsonl" ? "json" : o.format; }

// --salvage: the records as the data file holds them, the index never read.
int DumpSalvage(const DumpOptions& o, const FilePath& path, const std::optional<Schema>& schema) {
  const Salvage salvage(path, schema);
  for (const std::string& note : salvage.notes())
    std::cerr << "kestro: " << o.file << ": salvage: " << note << '\n';
  const int32_t length = salvage.recordLength();
  // Only the record length is compared here; the fuller test in RunDump needs an open Block, which
  // this path does without.
  if (schema && schema->recordLength != length)
    UsageError(o.file + ": the schema's records are " + std::to_string(schema->recordLength) +
               " bytes, the data file's " + std::to_string(length));
  if (o.format == "kestro") {
    // The header carries what the record bytes alone do not tell, such as the keys, the free chain
    // and the schema text. No filter or free test applies in the loop that follows, so free
    // records are written too and the record numbers run on without gaps.
    FullDumpHeader header;
    header.recordLength = length;
    header.keys = salvage.keys();
    header.lastRecord = salvage.records();
    header.freeChain = salvage.freeChain();
    header.schemaText = SchemaTextFor(path, o.schema);
    header.salvage = true;
    FullDumpWriter writer(std::cout, header);
    ReadRecords(salvage.fb(), length, 1, salvage.records(), [&](int32_t n, const uint8_t* bytes) {
      writer.Record(n, bytes);
      return true;
    });
    writer.End();
    return kExitOk;
  }
  const RecordFilter filter(o.where, schema, o.file);
  if (schema && Loadable(o) && !o.count) {
    RefuseUncarried(
        o, *schema, salvage.fb(), length, salvage.records(),
        [&](int32_t n) { return salvage.isFree(n); }, filter);
  }
  RecordPrinter printer(std::cout, ParseOutputFormat(FormatName(o)), schema, 0, o.all);
  printer.SetLoadable(!o.all);
  if (!o.count) printer.Header();
  int64_t shown = 0;
  ReadRecords(salvage.fb(), length, 1, salvage.records(), [&](int32_t n, const uint8_t* bytes) {
    if (o.limit >= 0 && shown >= o.limit) return false;
    if ((salvage.isFree(n) && !o.all) || !filter.Matches(bytes)) return true;
    if (!o.count) printer.Print(n, bytes, length, salvage.isFree(n));
    ++shown;
    return true;
  });
  // Equal counts switch off the cut-short report: salvage goes by the records it found, not by the
  // header's count.
  return EndOfRecords(o, shown, 0, 0);
}

int RunDump(const DumpOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  // The clashes between options are settled before a schema is looked up or a file block opened.
  if (o.records && !o.key.empty()) UsageError("give either --records or --key");
  if (o.all && !o.key.empty())
    UsageError("--all goes with --records: an index holds no free records");
  const bool full = o.format == "kestro";
  // A --limit of 0 counts as given, because the default is -1.
  if (full && (!o.key.empty() || o.all || !o.from.empty() || o.limit >= 0 || !o.where.empty()))
    UsageError(
        "--format kestro dumps the whole file block: no --key, --all, --from, --limit or --where");
  if (o.salvage && (!o.key.empty() || !o.from.empty()))
    UsageError("--salvage reads records, never an index: no --key or --from");
  // Looked up ahead of the branches because both salvage and the ordinary dumps decode with it.
  const std::optional<Schema> schema = FindSchema(path, o.schema);
  // Branches off before Block::Open, so a damaged file block need not open in the ordinary way. A
  // salvage in the kestro format takes this path too, not the full dump below.
  if (o.salvage) return DumpSalvage(o, path, schema);
  Block block(path);
  block.Open(Access::ReadOnly);
  // The full dump gets the --schema option itself rather than the parsed schema, and returns
  // before the mismatch test.
  if (full) {
    DumpFullFileBlock(std::cout, block, path, o.schema);
    return kExitOk;
  }
  const OutputFormat format = ParseOutputFormat(FormatName(o));
  if (schema) {
    // A schema that disagrees with the files would decode fields from the wrong bytes. Only the
    // first mismatch is shown.
    const auto mismatches = SchemaMismatches(*schema, block);
    if (!mismatches.empty())
      UsageError(o.file + ": the schema does not fit the files: " + mismatches.front());
  }
  // The --records flag needs no test here, since records are what is dumped when no key is given.
  return o.key.empty() ? DumpRecords(o, block, schema, format) : DumpKey(o, block, schema, format);
}

void AddDump(CLI::App& app, Command& run) {
  auto o = std::make_shared<DumpOptions>();
  CLI::App* sub = app.add_subcommand(
      "dump", "Print records in number order, or the entries of one key in index order");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_flag("--records", o->records, "Records in number order (the default)");
  sub->add_option("--key", o->key,
                  "Entries of this key (number or schema name) in index order, with ranks");
  sub->add_option("--from", o->from,
                  "With --key: start at the first entry at or after this value (composite keys: "
                  "parts separated by commas); with --records: the first record number");
  sub->add_flag("--hex", o->hexValue, "The --from value of a key is given in hex");
  // Refusing negative numbers keeps -1 free to mean that no limit was given.
  sub->add_option("--limit", o->limit, "Print at most this many lines")
      ->check(CLI::NonNegativeNumber);
  // The names accepted here must stay in step with Loadable, FormatName and the tests for "kestro"
  // in RunDump and DumpSalvage.
  sub->add_option(
         "--format", o->format,
         "text, csv, tsv, json or jsonl (one object per line), hex, or kestro (the whole file "
         "block, for load --format kestro)")
      ->check(CLI::IsMember({"text", "csv", "tsv", "json", "jsonl", "hex", "kestro"}));
  sub->add_flag("--salvage", o->salvage,
                "Read every whole record of the data file without trusting the index or the "
                "header's count (for a damaged file block); opens nothing for writing");
  sub->add_flag("--all", o->all, "With --records: show free records as well, marked free");
  sub->add_option("--where", o->where,
                  "FIELD=VALUE: only records whose field (any field of the schema) holds VALUE; "
                  "repeated, all must hold");
  sub->add_option("--schema", o->schema,
                  "Schema to decode fields (default: NAME.json beside the files)");
  sub->footer(
      "Records in csv, tsv and json come out as load reads them back (the fields only, byte for\n"
      "byte), so 'kestro dump A | kestro load B -' copies the records; a record with bytes that\n"
      "no field covers is refused before anything is written. --format kestro keeps everything\n"
      "(record numbers, free records, entries, the schema) for 'kestro load B - --format kestro'.\n"
      "Entries of --key carry their rank and key as well. Exit 1 when the data file holds fewer\n"
      "records than its header counts.");
  sub->callback([o, &run] { run = [o] { return RunDump(*o); }; });
}

void AddCount(CLI::App& app, Command& run) {
  // Options that count does not offer keep their defaults (no key, no --from, no limit), so the
  // clash tests in RunDump pass and the work ends in DumpRecords or DumpSalvage.
  auto c = std::make_shared<DumpOptions>();
  c->count = true;
  c->format = "csv";
  CLI::App* sub = app.add_subcommand("count", "Count the records, or those that --where chooses");
  sub->add_option("FILE", c->file, "The file block: DIR/NAME")->required();
  sub->add_option("--where", c->where,
                  "FIELD=VALUE: only records whose field holds VALUE; repeated, all must hold");
  sub->add_flag("--salvage", c->salvage,
                "Read every whole record of the data file without trusting the header's count");
  sub->add_option("--schema", c->schema,
                  "Schema to decode fields (default: NAME.json beside the files)");
  AddJsonOutput(sub, c->json);
  sub->footer("Prints the number; exit 1 when it is 0.");
  sub->callback([c, &run] { run = [c] { return RunDump(*c); }; });
}

}  // namespace

void AddDumpCommand(CLI::App& app, Command& run) {
  // Both subcommands share one run; the callback of the subcommand given on the command line fills
  // it.
  AddDump(app, run);
  AddCount(app, run);
}

}  // namespace kestro_cli
