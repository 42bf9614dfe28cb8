// kestro demo: builds a sample file block of generated customers with a schema of its own, loads
// it, shows lookups, a range, ranks, a delete and re-add, a verify and the file sizes with the
// rate of each step, and ends with commands to try next on the files it leaves.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/record_adder.h"
#include "access/schema_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "commands/commands.h"
#include "examine/checker.h"

namespace kestro_cli {

namespace {

// Runs a fixed sequence of steps against one newly built file block and prints what each step
// found, most with timings. RunDemo checks the options, makes the directory, parses the built-in
// schema and hands over to Demo, whose Run calls the steps. The steps depend on their order:
// Create opens the block, Lookups picks the sample customer that Range, Ranks and TryNext use
// again, and Verify settles the exit code. Customers get the ids 1 to records, so later steps can
// compute ids that were loaded.
struct DemoOptions {
  std::string dir = "kestro-demo";
  int64_t records = 200000;
};

// Parsed for the demo's own use and also written out as customers.json, so the two agree. The
// fields meet without gaps and end at 50 + 14 = 64, the record length. The keys take 4, 24 and 16
// + 24 = 40 bytes, within the 50 a key may have. The code below names fields by these names and
// keys by position (1 id, 2 name, 3 city_name), so a change here must be followed there.
constexpr const char* kSchemaText = R"({
  "recordLength": 64,
  "fields": [
    {"name": "id", "offset": 0, "length": 4, "type": "uint"},
    {"name": "name", "offset": 4, "length": 24, "type": "text"},
    {"name": "city", "offset": 28, "length": 16, "type": "text"},
    {"name": "balance", "offset": 44, "length": 4, "type": "int"},
    {"name": "since", "offset": 48, "length": 2, "type": "uint"},
    {"name": "phone", "offset": 50, "length": 14, "type": "text"}
  ],
  "keys": [
    {"name": "id", "parts": ["id"], "duplicates": false},
    {"name": "name", "parts": ["name"], "duplicates": true, "fold": "upper"},
    {"name": "city_name", "parts": ["city", "name"], "duplicates": true, "fold": "upper"}
  ]
})";

// With 36 given names, these 74 surnames make 2,664 full names, so among 200,000 customers about
// 75 share each one and the name key holds many duplicates. The longest results, such as
// "Zimmermann, Carla", take 17 of the 24 bytes of the name field.
const char* const kSurnames[] = {
    "Adams",   "Alvarez",   "Andersen", "Baker",   "Becker",  "Bianchi", "Brown",    "Campbell",
    "Carter",  "Chen",      "Clark",    "Costa",   "Davies",  "Dubois",  "Eriksson", "Evans",
    "Fischer", "Fontaine",  "Garcia",   "Gomez",   "Green",   "Hall",    "Hansen",   "Hoffmann",
    "Hughes",  "Ivanova",   "Jansen",   "Johnson", "Jones",   "Kaur",    "Keller",   "Kim",
    "King",    "Kowalski",  "Lambert",  "Larsen",  "Lee",     "Lopez",   "Martin",   "Meyer",
    "Miller",  "Moreau",    "Murphy",   "Nagy",    "Nielsen", "Novak",   "Olsen",    "Ortiz",
    "Park",    "Patel",     "Perez",    "Petrov",  "Quinn",   "Ricci",   "Roberts",  "Rossi",
    "Santos",  "Schmidt",   "Silva",    "Smith",   "Suzuki",  "Tanaka",  "Taylor",   "Thomas",
    "Torres",  "Varga",     "Walker",   "Wang",    "Weber",   "White",   "Wilson",   "Wong",
    "Young",   "Zimmermann"};
const char* const kGivenNames[] = {
    "Ada",   "Alice", "Amir",  "Anna",  "Ben",  "Carla", "Chloe", "David", "Elena",
    "Emil",  "Eva",   "Felix", "Grace", "Hana", "Hugo",  "Ines",  "Ivan",  "Jonas",
    "Julia", "Karl",  "Lara",  "Leo",   "Lina", "Luca",  "Maria", "Marek", "Mia",
    "Nina",  "Noah",  "Omar",  "Paul",  "Rosa", "Sara",  "Tom",   "Vera",  "Yuki"};
// With 40 cities, each holds about 5,000 of 200,000 customers. A new entry must fit the 16 bytes
// of the city field.
const char* const kCities[] = {
    "Amsterdam", "Athens", "Barcelona", "Berlin",    "Bologna", "Brno",     "Brussels", "Budapest",
    "Cork",      "Dublin", "Edinburgh", "Geneva",    "Hamburg", "Helsinki", "Krakow",   "Lisbon",
    "London",    "Lyon",   "Madrid",    "Marseille", "Milan",   "Munich",   "Naples",   "Oslo",
    "Paris",     "Porto",  "Prague",    "Riga",      "Rome",    "Seville",  "Sofia",    "Stockholm",
    "Tallinn",   "Turin",  "Valencia",  "Vienna",    "Vilnius", "Warsaw",   "Zagreb",   "Zurich"};

// Taking the array by reference lets N be deduced; a plain pointer would not compile here.
template <typename T, size_t N>
constexpr size_t Count(const T (&)[N]) {
  return N;
}

// A small deterministic generator, so every run builds the same customers.
class Random {
 public:
  // The seed must not be 0: shifts and exclusive ors of 0 give 0, so Next would return 0 for ever.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1, and n must not be 0. Callers that need 1 to n add 1 themselves.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// The name must be a field of the schema, since the result of FieldIndex is used as an index
// without a test.
void SetField(const Schema& schema, const char* name, const std::string& value, uint8_t* record) {
  EncodeFieldText(schema.fields[schema.FieldIndex(name)], value, record);
}

// Starts from a zeroed record and encodes every field from text. All values but the id draw on
// random, so adding, removing or moving a draw changes the customers that follow.
std::vector<uint8_t> Customer(const Schema& schema, uint32_t id, Random& random) {
  std::vector<uint8_t> record(static_cast<size_t>(schema.recordLength), 0);
  const std::string name = std::string(kSurnames[random.Below(Count(kSurnames))]) + ", " +
                           kGivenNames[random.Below(Count(kGivenNames))];
  // The text is 1 + 2 + 1 + 3 + 1 + 6 = 14 characters, exactly the width of the phone field, and
  // needs 15 of these 16 bytes with its closing NUL. The limits on the three draws keep the
  // numbers within those widths.
  char phone[16];
  std::snprintf(
      phone, sizeof phone, "+%02u %03u %06u", static_cast<unsigned>(30 + random.Below(20)),
      static_cast<unsigned>(random.Below(1000)), static_cast<unsigned>(random.Below(1000000)));
  SetField(schema, "id", std::to_string(id), record.data());
  SetField(schema, "name", name, record.data());
  SetField(schema, "city", kCities[random.Below(Count(kCities))], record.data());
  // Gives -500,000 to 1,499,999. The cast to a signed type must come before the subtraction: in
  // unsigned arithmetic a draw below 500,000 would wrap to a huge number.
  SetField(schema, "balance", std::to_string(static_cast<int64_t>(random.Below(2000000)) - 500000),
           record.data());
  SetField(schema, "since", std::to_string(1990 + random.Below(36)), record.data());
  SetField(schema, "phone", phone, record.data());
  return record;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// Holds references to the options, path and schema, so the caller must keep all three alive as
// long as the object. block_ is empty until Create, and record_ is one buffer that each Show
// overwrites.
class Demo {
 public:
  Demo(const DemoOptions& o, const FilePath& path, const Schema& schema)
      : o_(o), path_(path), schema_(schema), record_(static_cast<size_t>(schema.recordLength)) {}

  int Run() {
    Create();
    Load();
    Lookups();
    Range();
    Ranks();
    DeleteAndReAdd();
    // The writing block is closed before Verify opens the same files through a Block of its own
    // and before Files measures them.
    block_->Close();
    Verify();
    Files();
    TryNext();
    return verified_ ? kExitOk : kExitProblems;
  }

 private:
  void Section(const std::string& title) { std::cout << "\n== " << title << '\n'; }

  // Leaves the record's bytes in record_ as a side effect. Lookups and DeleteAndReAdd pick them up
  // there, so no other Show may come in between.
  std::string Show(int32_t n) {
    block_->Check(block_->fb().get(n, RecordBuffer(record_)),
                  "cannot read record " + std::to_string(n));
    return "record " + std::to_string(n) + ": " +
           RecordText(schema_, record_.data(), schema_.recordLength);
  }

  // Returns 0 for an absent key, which cannot be mistaken for a record because record numbers
  // start at 1. Any other error goes to FailWith. DeleteAndReAdd relies on the 0 to show that an
  // id is gone.
  int32_t Find(int key, const std::string& value) {
    const auto found = block_->index(key).find(KeyFromValue(schema_, key, value, false, nullptr));
    if (!found && found.error().code() != ErrKeyNotFound)
      block_->FailWith("cannot look up", found.error());
    return found.value_or(0);
  }

  void Create() {
    Section("create");
    block_ = std::make_unique<Block>(path_);
    // The layout is declared before Create writes the files, and the block is opened for the later
    // steps only after that.
    block_->Declare(schema_.recordLength, schema_.Declarations());
    block_->Create();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file.
    std::ofstream(path_.schemaFile(), std::ios::trunc) << kSchemaText << '\n';
    block_->Open(Access::ReadWrite);
    std::cout << "file block " << path_.directory << "/" << path_.name << ": records of "
              << schema_.recordLength << " bytes, schema in " << path_.schemaFile() << '\n';
    for (const KeyDef& key : schema_.keys) {
      std::cout << "  key " << key.name << ": " << key.length << " bytes, "
                << (key.duplicates ? "duplicates" : "unique")
                << (key.foldUpper ? ", folded to upper case" : "") << '\n';
    }
  }

  void Load() {
    Section("load");
    RecordAdder adder(*block_, schema_);
    Random random(20240101);
    Progress progress("loading", o_.records);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= o_.records; ++i) {
      // The loop counter is the id, so ids neither repeat nor leave gaps, as the unique id key
      // requires. Making the customer falls within the time measured.
      const std::vector<uint8_t> record = Customer(schema_, static_cast<uint32_t>(i), random);
      const AddOutcome outcome = adder.Add(record.data());
      if (!outcome.ok) {
        Fail(kExitProblems, path_.given + ": customer " + std::to_string(i) + ": " + outcome.error);
      }
      progress.Update(i);
    }
    progress.Finish();
    const double s = SecondsSince(start);
    // Each customer adds one entry per key, so 200,000 records make 600,000 insertions. The 3 is
    // written out and must follow the number of keys in kSchemaText.
    std::cout << Grouped(o_.records) << " customers added with 3 keys each in " << Seconds(s)
              << " (" << Rate(o_.records, s) << " records, " << Rate(3 * o_.records, s)
              << " key insertions)\n";
  }

  void Lookups() {
    Section("exact lookups");
    // Picks an id about three sevenths of the way in: 600,000 / 7 gives 85,714, so the id is
    // 85,715. With a single record it is 0 + 1 = 1, so the id exists for any count that RunDemo
    // accepts.
    const int64_t id = (o_.records * 3) / 7 + 1;
    sampleId_ = id;
    const int32_t n = Find(1, std::to_string(id));
    std::cout << "find id " << id << "  ->  " << Show(n) << '\n';
    // Both samples are read from record_, which the Show above has just filled.
    sampleName_ = FieldText(schema_.fields[schema_.FieldIndex("name")], record_.data());
    sampleCity_ = FieldText(schema_.fields[schema_.FieldIndex("city")], record_.data());
    Random random(7);
    const int lookups = 10000;
    int hits = 0;
    const auto start = std::chrono::steady_clock::now();
    const kestro::Index ids = block_->index(1);
    for (int i = 0; i < lookups; ++i) {
      const std::string id =
          KeyFromValue(schema_, 1, std::to_string(1 + random.Below(o_.records)), false, nullptr);
      // Every id drawn lies in 1..records and was loaded, so hits should equal lookups.
      hits += ids.find(id) ? 1 : 0;
    }
    const double s = SecondsSince(start);
    std::cout << Grouped(lookups) << " random lookups by id: " << hits << " found in " << Seconds(s)
              << " (" << Rate(lookups, s) << ")\n";
    const std::string key = KeyFromValue(schema_, 2, sampleName_, false, nullptr);
    int64_t same = 0;
    // The scan starts at the first entry at or after key, and equal keys lie side by side, so the
    // first different key can end it. The comparison ignores case because the schema folds this
    // key to upper case.
    block_->ForEachEntry(2, &key, [&](const kestro::Entry& e, int64_t) {
      if (e.key() != key) return false;
      ++same;
      return true;
    });
    std::cout << "find name \"" << sampleName_ << "\" (any case): " << same
              << " customers share it\n";
  }

  void Range() {
    Section("range scan");
    std::cout << "key city_name from \"" << sampleCity_ << "\", the first five:\n";
    // Only the city part of the city+name key is given, so the result serves both as the starting
    // point and as the prefix that tells where the city ends.
    const std::string city = KeyFromValue(schema_, 3, sampleCity_, false, nullptr);
    int shown = 0;
    int64_t inCity = 0;
    const auto start = std::chrono::steady_clock::now();
    block_->ForEachEntry(3, &city, [&](const kestro::Entry& e, int64_t rank) {
      if (!e.key().starts_with(city)) return false;
      // Only the first five entries cost a record read; the others are counted from the index
      // alone.
      if (shown < 5) {
        std::cout << "  rank " << Grouped(rank) << "  " << Show(e.record()) << '\n';
        ++shown;
      }
      ++inCity;
      return true;
    });
    const double s = SecondsSince(start);
    std::cout << "the whole city: " << Grouped(inCity) << " customers in " << Seconds(s) << " ("
              << Rate(inCity, s) << " entries)\n";
  }

  void Ranks() {
    Section("ranks");
    const kestro::Index names = block_->index(2);
    const int32_t total = block_->Check(names.size(), "cannot count the names");
    // Ranks start at 1: a total of 200,000 gives 100,000, and a total of 1 gives 1 rather than 0.
    const int32_t middle = (total + 1) / 2;
    const kestro::Entry entry = block_->Check(names.at_rank(middle), "cannot find a rank");
    std::cout << "which customer is " << Grouped(middle) << "th by name?  " << Show(entry.record())
              << '\n';
    // The key alone gives the rank of its first entry among duplicates; the loop below passes the
    // record number as well, to name one exact entry.
    const int32_t rank = block_->Check(
        names.rank_of(KeyFromValue(schema_, 2, sampleName_, false, nullptr)), "cannot rank");
    std::cout << "what rank has \"" << sampleName_ << "\"?  " << Grouped(rank) << " of "
              << Grouped(total) << " (the first customer of that name)\n";
    Random random(11);
    const int queries = 10000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < queries; ++i) {
      const auto at = names.at_rank(static_cast<int32_t>(1 + random.Below(total)));
      if (at) names.rank_of(at->key(), at->record());
    }
    const double s = SecondsSince(start);
    std::cout << Grouped(queries) << " rank-to-entry and entry-to-rank pairs in " << Seconds(s)
              << " (" << Rate(queries, s) << ")\n";
  }

  void DeleteAndReAdd() {
    Section("delete and re-add");
    // 200,000 records give id 100,001 and a single record gives 0 + 1 = 1, so the id was loaded
    // whatever the count.
    const int64_t id = o_.records / 2 + 1;
    const int32_t n = Find(1, std::to_string(id));
    const std::string before = Show(n);
    // The bytes are copied because record_ is shared and the record must go back unchanged after
    // its deletion.
    std::vector<uint8_t> saved = record_;
    RecordAdder adder(*block_, schema_);
    const auto start = std::chrono::steady_clock::now();
    const AddOutcome removed = adder.Remove(n);
    if (!removed.ok)
      Fail(kExitProblems,
           path_.given + ": cannot delete record " + std::to_string(n) + ": " + removed.error);
    std::cout << "deleted " << before << '\n';
    std::cout << "  find id " << id << ": "
              << (Find(1, std::to_string(id)) == 0 ? "not found" : "still found (!)")
              << "; records in use " << Grouped(block_->fb().used_records().value_or(0))
              << ", free " << block_->fb().free_records().value_or(0) << '\n';
    const AddOutcome added = adder.Add(saved.data());
    // The span also covers the lookup and the output between the delete and the add.
    const double s = SecondsSince(start);
    if (!added.ok)
      Fail(kExitProblems, path_.given + ": cannot add the record again: " + added.error);
    std::cout << "re-added as record " << added.record
              << " (the number freed last is used first); find id " << id << " -> record "
              << Find(1, std::to_string(id)) << "; both steps with 3 keys each in " << Seconds(s)
              << '\n';
  }

  void Verify() {
    Section("verify");
    Block reader(path_);
    reader.Open(Access::ReadOnly);
    const auto start = std::chrono::steady_clock::now();
    const CheckReport report = CheckFileBlock(reader, schema_);
    const double s = SecondsSince(start);
    for (const Problem& p : report.problems)
      std::cout << "  " << p.where << ": " << p.message << '\n';
    int64_t entries = 0;
    for (const KeySummary& k : report.keys) entries += k.entries;
    // The verdict rests on problemCount, not on the list printed above, and Run turns it into the
    // exit code.
    verified_ = report.problemCount == 0;
    // The rate counts records and entries together: 200,000 records with 3 keys make 200,000 +
    // 600,000 = 800,000 items.
    std::cout << (verified_ ? "ok" : "PROBLEMS FOUND") << ": " << Grouped(report.records)
              << " records and " << Grouped(entries) << " entries read and cross-checked in "
              << Seconds(s) << " (" << Rate(report.records + entries, s) << ")\n";
    for (const KeySummary& k : report.keys) {
      std::cout << "  key " << k.name << ": " << Grouped(k.entries) << " entries on "
                << Grouped(k.pages) << " pages, height " << k.height << '\n';
    }
  }

  void Files() {
    Section("files");
    for (const std::string& f : {path_.dataFile(), path_.indexFile(), path_.schemaFile()}) {
      std::cout << "  " << f << "  " << Grouped(FileLength(f)) << " bytes\n";
    }
  }

  void TryNext() {
    const std::string file = path_.directory + "/" + path_.name;
    Section("try next");
    const std::string k = "  " + ProgramName + " ";
    // The single quotes keep a name with its comma and space one shell argument; they suffice
    // because no name or city in the tables holds an apostrophe. The rank shown for "at" is the
    // middle one that Ranks looked up.
    std::cout << k << "info " << file << '\n'
              << k << "find " << file << " --key id " << sampleId_ << '\n'
              << k << "find " << file << " --key name '" << sampleName_ << "'\n"
              << k << "range " << file << " --key city_name --from '" << sampleCity_
              << "' --limit 10\n"
              << k << "at " << file << " --key name " << (o_.records + 1) / 2 << '\n'
              << k << "rank " << file << " --key name '" << sampleName_ << "'\n"
              << k << "dump " << file << " --key id --limit 5 --format csv\n"
              << k << "verify " << file << '\n'
              << k << "rebuild " << file << "    (indexes made anew from the records)\n";
  }

  const DemoOptions& o_;
  const FilePath& path_;
  const Schema& schema_;
  std::unique_ptr<Block> block_;
  std::vector<uint8_t> record_;
  std::string sampleName_;
  std::string sampleCity_;
  int64_t sampleId_ = 1;
  bool verified_ = false;
};

int RunDemo(const DemoOptions& o) {
  if (o.records < 1 || o.records > 2000000) UsageError("--records must lie in 1..2,000,000");
  std::error_code error;
  // A directory that exists already is no error. This overload reports failure in error instead of
  // throwing, so the message can name the directory.
  std::filesystem::create_directories(o.dir, error);
  if (error) UsageError(o.dir + ": cannot make the directory: " + error.message());
  const FilePath path = ParseFilePath(o.dir + "/customers");
  const Schema schema = ParseSchema(nlohmann::json::parse(kSchemaText), "of the demo");
  std::cout << "KESTRO demo: " << Grouped(o.records) << " generated customers in " << path.directory
            << '\n';
  Demo demo(o, path, schema);
  return demo.Run();
}

}  // namespace

void AddDemoCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<DemoOptions>();
  CLI::App* sub = app.add_subcommand(
      "demo", "Build a sample file block of customers and show what the block does");
  sub->add_option(
      "--dir", o->dir,
      "Directory for the sample files (default: ./kestro-demo); customers.* there are replaced");
  sub->add_option("--records", o->records, "Number of customers to generate (default: 200,000)");
  sub->footer(
      "Creates DIR/customers.MDA, .MIN and customers.json (an id key, a name key with duplicates\n"
      "and a city+name key), loads it, and shows lookups, a range scan, ranks, a delete and "
      "re-add,\n"
      "a verify and the file sizes, with the rate of each step.");
  // Parsing only stores the work in run; the captured pointer keeps the options alive until it is
  // called.
  sub->callback([o, &run] { run = [o] { return RunDemo(*o); }; });
}

}  // namespace kestro_cli
