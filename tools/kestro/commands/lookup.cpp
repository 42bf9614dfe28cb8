// kestro find, range, rank and at: exact lookups, a range through the cursor, and the two rank
// operations, each printing the records it lands on.
#include <functional>
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "commands/commands.h"
#include "examine/key_lookup.h"
#include "examine/ranks.h"

namespace kestro_cli {

namespace {

struct LookupOptions {
  std::string file;
  std::string key;
  std::string value;  // find, rank
  std::string from;   // range
  std::string to;     // range
  std::string rank;   // at: a rank, or a percentile (50%, p99)
  int64_t limit = -1;
  bool hexValue = false;
  std::string format = "text";
  std::string schema;
};

std::string Escaped(const std::string& text) { return EscapeControlBytes(text); }

// An entry a lookup lands on, with its rank.
using EntrySink = std::function<void(const kestro::Entry&, int64_t rank)>;

// Every entry equal to the value (duplicates follow in record order) or, with fewer parts than a
// composite key has, every entry that begins with them; at most limit (-1: no limit). The count.
int64_t EqualEntries(const KeyLookup& l, const std::string& value, bool partial, int64_t limit,
                     const EntrySink& sink) {
  int64_t found = 0;
  l.block->ForEachEntry(l.key, &value, [&](const kestro::Entry& e, int64_t rank) {
    const std::string_view key = e.key();
    if (partial ? !key.starts_with(value) : key != value) return false;
    if (limit >= 0 && found >= limit) return false;
    sink(e, rank);
    ++found;
    return true;
  });
  return found;
}

// The entries from `from` (the first entry when absent) up to `to`, which is inclusive and
// matches as a prefix ("SM" takes in "SMITH"; no end when absent); at most limit. The count.
int64_t EntriesInRange(const KeyLookup& l, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, int64_t limit, const EntrySink& sink) {
  int64_t shown = 0;
  l.block->ForEachEntry(l.key, from ? &*from : nullptr, [&](const kestro::Entry& e, int64_t rank) {
    if (to && e.key().substr(0, to->size()) > *to) return false;
    if (limit >= 0 && shown >= limit) return false;
    sink(e, rank);
    ++shown;
    return true;
  });
  return shown;
}

// Prints the records of the entries as --format asks (text, csv, JSON lines, hex), each with
// its rank and key, after the header of the format.
class EntryPrinter {
 public:
  explicit EntryPrinter(KeyLookup& l)
      : l_(l), printer_(std::cout, l.format, l.schema, l.key, false) {
    printer_.Header();
  }
  void operator()(const kestro::Entry& e, int64_t rank) {
    l_.Print(printer_, e.record(), rank, std::string(e.key()));
  }

 private:
  KeyLookup& l_;
  RecordPrinter printer_;
};

int RunFind(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  bool partial = false;
  const std::string value = l.KeyOf(o.value, o.hexValue, &partial);
  EntryPrinter print(l);
  if (EqualEntries(l, value, partial, o.limit, std::ref(print)) == 0) {
    std::cerr << "kestro: " << o.file << ": no entry for \"" << Escaped(o.value) << "\" in key "
              << o.key << '\n';
    return kExitProblems;
  }
  return kExitOk;
}

int RunRange(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  std::optional<std::string> from, to;
  if (!o.from.empty()) from = l.KeyOf(o.from, o.hexValue);
  if (!o.to.empty()) to = l.KeyOf(o.to, o.hexValue);
  EntryPrinter print(l);
  if (EntriesInRange(l, from, to, o.limit, std::ref(print)) == 0 && o.limit != 0) {
    std::cerr << "kestro: " << o.file << ": no entries in key " << o.key << " in that range\n";
    return kExitProblems;
  }
  return kExitOk;
}

// Where a value stands in a key's order: the rank it has or would take, and the entry there.
struct RankAnswer {
  int32_t total = 0;
  int64_t rank = 0;     // 1..total + 1
  bool exact = false;   // an entry equals the value (or, for a prefix, begins with it)
  bool after = false;   // the value sorts after every entry: no entry at its rank
  kestro::Entry entry;  // the entry at the rank, unless after
};

RankAnswer RankOfValue(const KeyLookup& l, const std::string& value, bool partial) {
  RankAnswer a;
  a.total = l.Entries();
  a.rank = l.block->Check(l.Index().rank_of(value), "cannot rank in key " + std::to_string(l.key));
  a.after = a.rank > a.total;
  if (!a.after) {
    a.entry = l.block->Check(l.Index().at_rank(static_cast<int32_t>(a.rank)),
                             "cannot read rank " + std::to_string(a.rank));
    const std::string_view key = a.entry.key();
    a.exact = partial ? key.starts_with(value) : key == value;
  }
  return a;
}

void PrintRankJson(const LookupOptions& o, KeyLookup& l, const RankAnswer& a) {
  nlohmann::ordered_json doc = {{"key", o.key}, {"value", o.value}, {"entries", a.total}};
  doc["rank"] = a.rank;
  doc["exact"] = a.exact;
  if (!a.after) {
    std::vector<uint8_t> record(static_cast<size_t>(l.block->recordLength()));
    l.block->Check(l.block->fb().get(a.entry.record(), RecordBuffer(record)),
                   "cannot read record " + std::to_string(a.entry.record()));
    doc["entry"] = {
        {"record", a.entry.record()},
        {"key", KeyJson(l.schema, l.key, std::string(a.entry.key()))},
        {"fields", RecordJson(l.schema, record.data(), static_cast<int32_t>(record.size()))}};
  }
  std::cout << JsonText(doc) << '\n';
}

void PrintRankText(const LookupOptions& o, KeyLookup& l, const RankAnswer& a) {
  if (a.total == 0) {
    std::cout << "key " << o.key << " is empty: \"" << Escaped(o.value) << "\" would take rank 1\n";
    return;
  }
  const std::string entryKey(a.entry.key());
  if (a.exact) {
    std::cout << "\"" << Escaped(o.value) << "\" has rank " << Grouped(a.rank) << " of "
              << Grouped(a.total) << " in key " << o.key << '\n';
  } else {
    std::cout << "no entry \"" << Escaped(o.value) << "\"; it would take rank " << Grouped(a.rank)
              << " of " << Grouped(a.total + 1) << " in key " << o.key
              << (a.after ? " (after the last entry)" : ", before \"" + l.Shown(entryKey) + "\"")
              << '\n';
  }
  if (!a.after) {
    RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
    printer.Header();
    l.Print(printer, a.entry.record(), a.rank, entryKey);
  }
}

int RunRank(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  bool partial = false;
  const std::string value = l.KeyOf(o.value, o.hexValue, &partial);
  const RankAnswer answer = RankOfValue(l, value, partial);
  if (l.format == OutputFormat::Json) {
    PrintRankJson(o, l, answer);
  } else {
    PrintRankText(o, l, answer);
  }
  return answer.exact ? kExitOk : kExitProblems;
}

int RunAt(const LookupOptions& o) {
  KeyLookup l(o.file, o.schema, o.key, o.format);
  const int32_t total = l.Entries();
  const RankArgument wanted = ParseRankArgument(o.rank);
  const int64_t rank = wanted.percent ? PercentileRank(wanted.value, total) : wanted.rank;
  if (rank < 1 || rank > total) {
    std::cerr << "kestro: " << o.file << ": key " << o.key << " holds " << Grouped(total)
              << " entries; rank " << rank << " is outside 1.." << Grouped(total) << '\n';
    return kExitProblems;
  }
  const RankedEntry entry = EntryAtRank(l, rank);
  RecordPrinter printer(std::cout, l.format, l.schema, l.key, false);
  printer.Header();
  l.Print(printer, entry.ref, rank, entry.key);
  return kExitOk;
}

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

void AddLookupCommands(CLI::App& app, Command& run) {
  auto find = std::make_shared<LookupOptions>();
  CLI::App* sub =
      app.add_subcommand("find", "Print the records whose key equals VALUE (exit 1 when none)");
  CommonOptions(sub, *find);
  sub->add_option("VALUE", find->value,
                  "The key to look up; with fewer parts than the key has, a prefix")
      ->required();
  sub->add_option("--limit", find->limit, "Print at most this many records")
      ->check(CLI::NonNegativeNumber);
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
  sub->add_option("RANK", at->rank,
                  "The rank, 1..entries, or a percentile: 50% or p50 (the median), p99, p99.9")
      ->required();
  sub->callback([at, &run] { run = [at] { return RunAt(*at); }; });
}

}  // namespace kestro_cli
