// kestro find, range, rank and at: exact lookups, a range through the cursor, and the two rank
// operations, each printing the records it lands on.
#include <iostream>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "format_options.h"
#include "lookup.h"
#include "progress.h"
#include "ranks.h"
#include "scan.h"
#include "schema_files.h"
#include "store.h"

namespace kestro_cli {

namespace {

// Answers four kinds of question about one key of a file block, and prints the records found. Each
// command builds a KeyLookup from the shared options, which supplies the store, the key number,
// the schema and the output format. Find and range then walk the index in order with a scan, while
// rank and at go through the library's rank calls. Typed values are encoded to key bytes first,
// because comparisons are made on those bytes. The exit code tells a script whether the entry
// asked for was there.
struct LookupOptions {
  std::string file;
  std::string key;
  std::string value;  // find, rank
  std::string from;   // range
  std::string to;     // range
  std::string rank;   // at: a rank, or a percentile (50%, p99)
  // A negative value, the default, means no limit; the option's check refuses negative numbers on
  // the command line.
  int64_t limit = -1;
  bool hexValue = false;
  std::string format = "text";
  std::string schema;
};

// For values echoed as they were typed, so that control bytes in them do not reach the terminal
// raw.
std::string Escaped(const std::string& text) { return EscapeControlBytes(text); }

int RunFind(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  bool partial = false;
  // Sets `partial` when the value has fewer parts than a composite key, which switches the test
  // below from equality to a prefix match.
  const std::string value = l.KeyOf(o.value, o.hexValue, &partial);
  RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
  printer.Header();
  IndexScan scan(*l.store, l.key);
  int64_t found = 0;
  // Every entry equal to the value (duplicates follow in record order) or, with fewer parts than
  // a composite key has, every entry that begins with them.
  for (bool more = scan.From(value); more; more = scan.Next()) {
    // Matching entries lie side by side in index order, so the first one that does not match ends
    // the scan.
    if (partial ? !StartsWith(scan.key(), value) : scan.key() != value) break;
    if (o.limit >= 0 && found >= o.limit) break;
    l.Print(printer, scan.ref(), scan.rank(), scan.key());
    ++found;
  }
  if (found == 0) {
    std::cerr << "kestro: " << o.file << ": no entry for \"" << Escaped(o.value) << "\" in key "
              << o.key << '\n';
    return kExitProblems;
  }
  return kExitOk;
}

int RunRange(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  const std::string from = o.from.empty() ? std::string() : l.KeyOf(o.from, o.hexValue);
  // The length of these bytes decides how much of each entry the loop compares. With the bytes
  // "SM" as the bound, "SMITH" is cut to "SM" and kept, while "SNOW" is cut to "SN", sorts after
  // the bound and ends the scan.
  const std::string to = o.to.empty() ? std::string() : l.KeyOf(o.to, o.hexValue);
  RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
  printer.Header();
  IndexScan scan(*l.store, l.key);
  int64_t shown = 0;
  // An empty --from counts as not given and starts at the first entry; an empty --to likewise
  // leaves the end open.
  for (bool more = o.from.empty() ? scan.First() : scan.From(from); more; more = scan.Next()) {
    // --to is inclusive and matches as a prefix: "SM" takes in "SMITH".
    if (!o.to.empty() &&
        kestro::compare_entries(scan.key().substr(0, to.size()), 0, to, 0, false) > 0)
      break;
    if (o.limit >= 0 && shown >= o.limit) break;
    l.Print(printer, scan.ref(), scan.rank(), scan.key());
    ++shown;
  }
  // With --limit 0 nothing is shown by request, so that is not reported as an empty range.
  if (shown == 0 && o.limit != 0) {
    std::cerr << "kestro: " << o.file << ": no entries in key " << o.key << " in that range\n";
    return kExitProblems;
  }
  return kExitOk;
}

int RunRank(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  bool partial = false;
  const std::string value = l.KeyOf(o.value, o.hexValue, &partial);
  KeyString key{};
  ToKeyString(value, key);
  int32_t rank = 0;
  BTKEYTORANK(l.store->fb(), static_cast<int16_t>(l.key), 0, key, &rank);
  // The library call gives no result here, so Check has to follow it before `rank` is used.
  l.store->Check("cannot rank in key " + std::to_string(l.key));
  const int32_t total = l.Entries();
  nlohmann::ordered_json doc = {{"key", o.key}, {"value", o.value}, {"entries", total}};
  // Rank 0 comes back only for a key without entries. There is no entry to read then, so this case
  // must be settled before BTRANKTOKEY.
  if (rank == 0) {
    doc["rank"] = 1;
    doc["exact"] = false;
    if (l.format == OutputFormat::Json) {
      std::cout << JsonText(doc) << '\n';
    } else {
      std::cout << "key " << o.key << " is empty: \"" << Escaped(o.value)
                << "\" would take rank 1\n";
    }
    return kExitProblems;
  }
  // The rank names the entry at or after the value, or the last entry when the value sorts
  // after all of them; read that entry to tell which.
  int32_t ref = 0;
  KeyString entry{};
  BTRANKTOKEY(l.store->fb(), static_cast<int16_t>(l.key), &ref, entry, rank);
  l.store->Check("cannot read rank " + std::to_string(rank));
  const std::string entryKey = FromKeyString(entry);
  // A partial value counts as found when the entry begins with it, the same rule as in RunFind.
  const bool exact = partial ? StartsWith(entryKey, value) : entryKey == value;
  // True only when the value sorts behind the whole index, because otherwise the entry read is at
  // or after it. With entries 10, 20 and 30, the value 25 gives rank 3 and the entry 30, so it is
  // not after; 35 also gives rank 3 and the entry 30, but this time the entry sorts before the
  // value.
  const bool after = kestro::compare_entries(entryKey, 0, value, 0, false) < 0;
  // The value would go behind the last entry, so 35 in the example takes position 4. The sum is
  // made in 64 bits so that the largest 32-bit rank cannot overflow.
  const int64_t position = after ? int64_t{rank} + 1 : rank;
  doc["rank"] = position;
  doc["exact"] = exact;
  if (l.format == OutputFormat::Json) {
    // When the value sorts last, the entry read is merely its predecessor and does not stand at
    // the reported rank, so it is left out.
    if (!after) {
      std::vector<uint8_t> record(static_cast<size_t>(l.store->recordLength()));
      BTGETREC(l.store->fb(), ref, record.data());
      l.store->Check("cannot read record " + std::to_string(ref));
      doc["entry"] = {
          {"record", ref},
          {"key", KeyJson(l.schema, l.key, entryKey)},
          {"fields", RecordJson(l.schema, record.data(), static_cast<int32_t>(record.size()))}};
    }
    std::cout << JsonText(doc) << '\n';
    return exact ? kExitOk : kExitProblems;
  }
  if (exact) {
    std::cout << "\"" << Escaped(o.value) << "\" has rank " << Grouped(position) << " of "
              << Grouped(total) << " in key " << o.key << '\n';
  } else {
    // The total is one higher because the value itself would be added: 35 among three entries
    // would take rank 4 of 4.
    std::cout << "no entry \"" << Escaped(o.value) << "\"; it would take rank " << Grouped(position)
              << " of " << Grouped(total + 1) << " in key " << o.key
              << (after ? " (after the last entry)" : ", before \"" + l.Shown(entryKey) + "\"")
              << '\n';
  }
  // As in the JSON output, an entry is printed only if it stands at the reported position.
  if (!after) {
    RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
    printer.Header();
    l.Print(printer, ref, rank, entryKey);
  }
  return exact ? kExitOk : kExitProblems;
}

int RunAt(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  // Fetched before the rank is worked out, since a percentile can be turned into a rank only
  // against the number of entries.
  const int32_t total = l.Entries();
  const RankSpec spec = ParseRankSpec(o.rank);
  const int64_t rank = spec.percent ? PercentileRank(spec.value, total) : spec.rank;
  // Also covers an empty key, where the total is 0 and every rank is outside. Past this test the
  // rank fits in 32 bits, which the cast in the BTRANKTOKEY call relies on.
  if (rank < 1 || rank > total) {
    std::cerr << "kestro: " << o.file << ": key " << o.key << " holds " << Grouped(total)
              << " entries; rank " << rank << " is outside 1.." << Grouped(total) << '\n';
    return kExitProblems;
  }
  int32_t ref = 0;
  KeyString entry{};
  BTRANKTOKEY(l.store->fb(), static_cast<int16_t>(l.key), &ref, entry, static_cast<int32_t>(rank));
  l.store->Check("cannot read rank " + std::to_string(rank));
  RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
  printer.Header();
  l.Print(printer, ref, rank, FromKeyString(entry));
  return kExitOk;
}

// The parser keeps references to the fields of `o` and writes to them later, so the object must
// outlive parsing; the callers see to that by capturing its shared pointer in the callback.
void CommonOptions(CLI::App* sub, LookupOptions& o) {
  sub->add_option("FILE", o.file, "The file block: DIR/NAME")->required();
  sub->add_option("--key", o.key, "The key: its number or its name in the schema")->required();
  sub->add_flag("--hex", o.hexValue, "Key values are given in hex");
  sub->add_option("--format", o.format, "text, csv, json (one object per line) or hex")
      ->check(CLI::IsMember({"text", "csv", "json", "hex"}));
  sub->add_option("--schema", o.schema,
                  "Schema to encode values and decode fields (default: NAME.json)");
  sub->footer(
      "With a schema, values are given per field (integers in decimal); the parts of a composite\n"
      "key are separated by commas (\"ROME,SMITH\"). Without one, a value is the key's bytes.");
}

}  // namespace

// Registers the four commands, each with an options object of its own, so values given to one
// never show up in another. `sub` is reused and points to the command being set up.
void AddLookupCommands(CLI::App& app, Command& run) {
  auto find = std::make_shared<LookupOptions>();
  CLI::App* sub =
      app.add_subcommand("find", "Print the records whose key equals VALUE (exit 1 when none)");
  // Comes before the command's own positional, since positionals are filled in the order they are
  // added: FILE first, then VALUE.
  CommonOptions(sub, *find);
  sub->add_option("VALUE", find->value,
                  "The key to look up; with fewer parts than the key has, a prefix")
      ->required();
  sub->add_option("--limit", find->limit, "Print at most this many records")
      ->check(CLI::NonNegativeNumber);
  // Running the lookup is left to `run`, after parsing has finished; the inner lambda's copy of
  // the pointer keeps the options alive until then.
  sub->callback([find, &run] { run = [find] { return RunFind(*find); }; });

  auto range = std::make_shared<LookupOptions>();
  sub = app.add_subcommand("range", "Print the entries from A up to B in index order, with ranks");
  CommonOptions(sub, *range);
  sub->add_option("--from", range->from,
                  "Start at the first entry at or after A (default: the first entry)");
  sub->add_option("--to", range->to,
                  "Stop after the entries up to B; B is inclusive and matches as a prefix");
  sub->add_option("--limit", range->limit, "Print at most this many entries")
      ->check(CLI::NonNegativeNumber);
  sub->callback([range, &run] { run = [range] { return RunRange(*range); }; });

  auto rank = std::make_shared<LookupOptions>();
  sub = app.add_subcommand("rank", "Print the rank of VALUE in a key's order, and the entry there");
  CommonOptions(sub, *rank);
  sub->add_option("VALUE", rank->value, "The key to rank")->required();
  sub->callback([rank, &run] { run = [rank] { return RunRank(*rank); }; });

  auto at = std::make_shared<LookupOptions>();
  sub = app.add_subcommand("at", "Print the entry of rank RANK in a key's order (1 is the first)");
  CommonOptions(sub, *at);
  // Taken as text because it may be a number or a percentile. RunAt parses it and checks its
  // range, as the upper bound is known only once the file is open.
  sub->add_option("RANK", at->rank,
                  "The rank, 1..entries, or a percentile: 50% or p50 (the median), p99, p99.9")
      ->required();
  sub->callback([at, &run] { run = [at] { return RunAt(*at); }; });
}

}  // namespace kestro_cli
