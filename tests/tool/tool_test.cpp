// The kestro tool driven as a user drives it: a child process per command, with its exit code,
// stdout and stderr. Files are damaged on purpose through the library or by writing bytes at
// offsets computed from the file layout, and verify must name each problem.
#include <functional>
#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "support/bytes.h"
#include "support/kestro_test.h"

// The tool's path comes from the build; without the tool there is nothing to drive.
#ifdef KESTRO_CLI

namespace {

using kestro_test::FileSize;
using kestro_test::Int32At;
using kestro_test::PString;
using kestro_test::PutInt32;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;
using kestro_test::WriteFileBytes;

using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;

// Customers: a name key with duplicates folded to upper case, a composite key of a signed score
// and the name, and a unique id last (so that refusing it takes back keys already added).
constexpr const char* kSchema = R"({
  "recordLength": 48,
  "fields": [
    {"name": "id", "offset": 0, "length": 4, "type": "uint"},
    {"name": "name", "offset": 4, "length": 20, "type": "text"},
    {"name": "score", "offset": 24, "length": 2, "type": "int"},
    {"name": "tag", "offset": 26, "length": 2, "type": "bytes"}
  ],
  "keys": [
    {"name": "name", "parts": ["name"], "duplicates": true, "fold": "upper"},
    {"name": "score_name", "parts": ["score", "name"], "duplicates": true},
    {"name": "id", "parts": ["id"], "duplicates": false}
  ]
})";

// Key slot sizes of the schema above (key lengths 20, 22, 4): 62 x L + 816 each.
constexpr int kSlot1 = 62 * 20 + 816;
constexpr int kSlot2 = 62 * 22 + 816;
constexpr int kSlot3 = 62 * 4 + 816;
// Each row holds one slot per key side by side: 2056 + 2180 + 1064 = 5300 bytes. Key 2's section
// therefore starts at 2056 and key 3's at 4236, and the damage tests compute their offsets from
// these sums.
constexpr int kRowSize = kSlot1 + kSlot2 + kSlot3;

// Large enough that each index needs more than one page. The literals 300 and 298 in the expected
// messages below depend on this value.
constexpr int kCustomers = 300;

// The name repeats with period 7 and the letter with period 26, so a full name comes back after
// 182 customers. With 300 customers, names 1..118 occur twice, which gives the duplicate keys
// something to hold.
std::string NameOf(int i) {
  static const char* const names[] = {"smith", "Jones", "garcia", "Nguyen",
                                      "Olsen", "kim",   "Brown"};
  return std::string(names[i % 7]) + " " + static_cast<char>('a' + i % 26);
}
// 37 and 201 have no common factor, so any 201 consecutive customers take each score from -100 to
// 100 once. Customer 3 gets 111 % 201 - 100 = 11. With 300 customers a score occurs once or twice.
int ScoreOf(int i) { return (i * 37) % 201 - 100; }

// Ids run from 1 in file order, so after a load into an empty file block customer i is record i
// with id i. Many tests below use one number for both.
std::string CustomersCsv(int count) {
  std::string csv = "id,name,score,tag\n";
  for (int i = 1; i <= count; ++i) {
    // The tag is a two-byte field written as four hex digits.
    csv += std::to_string(i) + "," + NameOf(i) + "," + std::to_string(ScoreOf(i)) + ",beef\n";
  }
  return csv;
}

// A file block "cust" in a scratch directory, created with the schema and loaded with
// kCustomers customers.
class LoadedTool : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on a half-built file block. Load gets no
  // --schema: the create command has left the schema beside the files as cust.json, which one test
  // below removes.
  void SetUp() override {
    WriteText(dir_.file("schema.json"), kSchema);
    WriteText(dir_.file("in.csv"), CustomersCsv(kCustomers));
    const Result created = Kestro(dir_, {"create", file_, "--schema", dir_.file("schema.json")});
    ASSERT_EQ(created.code, 0) << created.err;
    const Result loaded = Kestro(dir_, {"load", file_, dir_.file("in.csv")});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    ASSERT_NE(loaded.out.find("loaded 300 records"), std::string::npos) << loaded.out;
  }

  // EXPECT is used because an ASSERT cannot return from a function that has a value to return. If
  // the output is not JSON, parse throws and the test fails on that.
  nlohmann::json Info() {
    const Result r = Kestro(dir_, {"info", file_, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  Result Verify() { return Kestro(dir_, {"verify", file_}); }

  // Opens the file block through the library for a change the tool never makes.
  template <typename Change>
  void WithLibrary(Change change) {
    TaskHandle task = nullptr;
    BTNEWTASK(&task, PString(dir_.path()), 0);
    ASSERT_NE(task, nullptr);
    FileBlockHandle fb = nullptr;
    // The 48 must equal the schema's recordLength, and the name is relative to the directory given
    // to the task.
    BTNEWFILEBLOCK(&fb, task, PString("cust"), 48, 0, PString(""));
    BTOPENFILEBLOCK(fb);
    ASSERT_TRUE(BTOK()) << BTERROR();
    change(fb);
    // The file block is closed before the task goes away, so that the next line can check the
    // close, and so that callers can then edit the files byte by byte or run the tool on them.
    BTCLOSEFILEBLOCK(fb);
    EXPECT_TRUE(BTOK()) << BTERROR();
    BTDISPOSETASK(&task);
  }

  // Deletes record n, then links it into the free chain a second time, as a second delete of the
  // chain's head would (the library refuses that delete): n's link names n itself.
  void DeleteTwice(int32_t n) {
    // The real delete comes first and closes the files again; only then are the raw bytes read, so
    // the edit below builds on what the library wrote.
    WithLibrary([n](FileBlockHandle fb) { BTDELETEREC(fb, n); });
    std::vector<uint8_t> data = ReadFileBytes(dir_.file("cust.MDA"));
    // Record n starts at 256 + (n - 1) x 48, for n = 17 at 1024. The link lies over the record's
    // first four bytes, which are the id field while the record is in use.
    PutInt32(data, 256 + static_cast<size_t>(n - 1) * 48, n);
    // The count in the header goes up with the extra link, as a second delete would leave it.
    PutInt32(data, 4, Int32At(data, 4) + 1);
    WriteFileBytes(dir_.file("cust.MDA"), data);
  }

  // Must stay above file_, whose initializer calls dir_.file(): members are initialized in the
  // order they are declared.
  ScratchDir dir_;
  std::string file_ = dir_.file("cust");
};

TEST(ToolUsage, EveryCommandHasHelp) {
  ScratchDir dir;
  for (const char* command : {"create", "info", "verify", "dump", "load", "rebuild", "find",
                              "range", "rank", "at", "demo", "delete", "update", "compact"}) {
    const Result r = Kestro(dir, {command, "--help"});
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    // The help must name its own command, so a general help text that leaves the command out would
    // not pass.
    EXPECT_NE(r.out.find(command), std::string::npos) << command << ": " << r.out;
    EXPECT_NE(r.out.find("--"), std::string::npos) << command << " lists no options";
  }
  const Result top = Kestro(dir, {"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_NE(top.out.find("verify"), std::string::npos);
}

TEST(ToolUsage, UsageAndOpenErrorsExitTwoWithAMessage) {
  ScratchDir dir;
  // The record is long enough for both fields, so only the key is at fault: 30 + 24 = 54 bytes,
  // over the limit of 50.
  WriteText(dir.file("long.json"), R"({"recordLength": 60, "fields": [
      {"name": "a", "offset": 0, "length": 30, "type": "text"},
      {"name": "b", "offset": 30, "length": 24, "type": "text"}],
    "keys": [{"name": "ab", "parts": ["a", "b"]}]})");
  // An integer field of 3 bytes, a width the tool does not take.
  WriteText(dir.file("width.json"), R"({"recordLength": 8, "fields": [
      {"name": "n", "offset": 0, "length": 3, "type": "uint"}], "keys": []})");
  // The key refers to a field "m" that the schema does not define.
  WriteText(dir.file("nofield.json"), R"({"recordLength": 8, "fields": [
      {"name": "n", "offset": 0, "length": 4, "type": "uint"}], "keys": [{"name": "k", "parts": ["m"]}]})");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of stderr
  };
  // The rows run in order in one directory and none may create a file, so several can reuse the
  // name "a". The name "thirteenchars" has 13 characters, one over the limit. The first row passes
  // no command at all.
  const std::vector<Case> cases = {
      {{}, "a command is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"create", dir.file("a")}, "--record-length"},
      {{"create", dir.file("thirteenchars"), "--record-length", "10"}, "at most 12"},
      {{"create", dir.file("a"), "--record-length", "10", "--key", "51"}, "1..50"},
      {{"create", dir.file("a"), "--schema", dir.file("long.json")},
       "54 bytes long; a key holds 1..50"},
      {{"create", dir.file("a"), "--schema", dir.file("width.json")}, "1, 2, 4 or 8 bytes"},
      {{"create", dir.file("a"), "--schema", dir.file("nofield.json")}, "no field named \"m\""},
      {{"info", dir.file("missing")}, "missing.MDA does not exist [ErrFileNotFound (9903)"},
      {{"verify", dir.file("nodir/x")},
       "the directory " + dir.file("nodir") + " does not exist [ErrPathNotFound (9900)"},
      {{"find", dir.file("missing"), "1"}, "--key"},
      {{"dump", dir.file("a"), "--format", "xml"}, "xml"},
  };
  for (const Case& c : cases) {
    const Result r = Kestro(dir, c.args);
    std::string shown;
    // Collects the command line for the failure messages, since the rows have no names.
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\nstderr: " << r.err;
    // rfind with position 0 can match only at the start, so this checks that stderr begins with
    // the tool's name. The same idiom checks line prefixes further down.
    EXPECT_EQ(r.err.rfind("kestro: ", 0), 0u) << shown << r.err;
  }
  // The refusals must come before any file is made, also when the name is good and only the schema
  // or key length is wrong.
  EXPECT_FALSE(kestro_test::FileExists(dir.file("a.MDA"))) << "a refused create left a file";
}

// The same file block is addressed as plain.MDA, plain and plain.MIN, and the three forms must
// lead to the same pair of files.
TEST(ToolUsage, CreateWithKeysAcceptsTheExtensionAndRefusesToOverwrite) {
  ScratchDir dir;
  Result r = Kestro(dir, {"create", dir.file("plain.MDA"), "--record-length", "100", "--key", "10",
                          "--key", "20:dup"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With no records the data file is only its 256-byte header.
  EXPECT_EQ(FileSize(dir.file("plain.MDA")), 256);
  EXPECT_EQ(FileSize(dir.file("plain.MIN")), 3492);  // one row: 1436 + 2056
  // The arguments are valid in themselves; only the existing files make this fail.
  r = Kestro(dir, {"create", dir.file("plain"), "--record-length", "100"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  r = Kestro(dir, {"info", dir.file("plain.MIN"), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["records"]["length"], 100);
  ASSERT_EQ(info["keys"].size(), 2u);
  // Keys are listed in the order of the --key options: 10 first, then 20 with duplicates.
  EXPECT_EQ(info["keys"][1]["length"], 20);
  EXPECT_EQ(info["keys"][1]["duplicates"], true);
  EXPECT_EQ(info["keys"][0]["entries"], 0);
}

TEST_F(LoadedTool, InfoCountsRecordsEntriesAndPages) {
  const nlohmann::json info = Info();
  EXPECT_EQ(info["records"]["used"], kCustomers);
  EXPECT_EQ(info["records"]["free"], 0);
  EXPECT_EQ(info["records"]["last"], kCustomers);
  // 256 + 300 x 48 = 14,656 bytes: the header and the records, with nothing after them.
  EXPECT_EQ(info["dataFile"]["bytes"], 256 + kCustomers * 48);
  ASSERT_EQ(info["keys"].size(), 3u);
  for (const auto& key : info["keys"]) {
    EXPECT_EQ(key["entries"], kCustomers) << key.dump();
    EXPECT_EQ(key["height"], 2) << key.dump();  // 300 entries need a root above 62-item leaves
    // Four leaves of 62 items and the three items between them hold at most 251 entries, so 300
    // need five leaves and a root, six pages in all.
    EXPECT_GE(key["pagesInUse"].get<int>(), 6) << key.dump();
  }
  EXPECT_EQ(info["keys"][0]["name"], "name");
  EXPECT_EQ(info["keys"][2]["duplicates"], false);
}

TEST_F(LoadedTool, DumpShowsRecordsInNumberOrderAndEntriesInIndexOrder) {
  Result r = Kestro(dir_, {"dump", file_, "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // One heading line and one line per record.
  ASSERT_EQ(lines.size(), kCustomers + 1u);
  EXPECT_EQ(lines[0], "id,name,score,tag");  // what load reads back
  // Customer 3 traced: 3 % 7 picks "Nguyen", 'a' + 3 is 'd', and the score is 111 - 100 = 11.
  EXPECT_EQ(lines[3], "3,Nguyen d,11,beef");

  // The signed score orders numerically: -100 first, 100 last; ranks run 1..N.
  r = Kestro(dir_, {"dump", file_, "--key", "score_name", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCustomers));
  // Lies below the lowest score, -100, so the first comparison passes.
  int previous = -1000;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto entry = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(entry["rank"], i + 1);
    const int score = entry["fields"]["score"];
    // Equal neighbours are allowed because scores repeat: customers 1 and 202 share one. Stored as
    // plain bytes, negative scores could sort after positive ones, which this would catch.
    EXPECT_LE(previous, score) << lines[i];
    EXPECT_EQ(entry["key"]["score"], score);
    previous = score;
  }
  // Score -100 belongs to customer 201 alone, while 100 belongs to customers 38 and 239.
  EXPECT_EQ(nlohmann::json::parse(lines.front())["fields"]["score"], -100);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["fields"]["score"], 100);

  // Here --from is a key value, not a rank or a record number, though with these ids the three are
  // equal.
  r = Kestro(dir_,
             {"dump", file_, "--key", "id", "--from", "250", "--limit", "3", "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  // A dump by key starts with rank, key and record. Id 250 is the 250th entry and points to record
  // 250, hence the same number three times.
  EXPECT_EQ(lines[1].substr(0, 12), "250,250,250,");
  EXPECT_EQ(lines[3].substr(0, 12), "252,252,252,");
}

TEST_F(LoadedTool, DumpSkipsFreeRecordsUnlessAskedForAll) {
  // Deletes the records but leaves their keys in the indexes. The dumps below go by record number
  // and name no key, so the left-over entries do not show.
  WithLibrary([](FileBlockHandle fb) {
    BTDELETEREC(fb, 2);
    BTDELETEREC(fb, 299);
  });
  Result r = Kestro(dir_, {"dump", file_});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // The text format has no heading, so the lines are the records alone: 300 - 2.
  ASSERT_EQ(lines.size(), kCustomers - 2u);
  // Record 2 is skipped, so the second line is record 3.
  EXPECT_EQ(lines[1].rfind("record 3: id=3 ", 0), 0u) << lines[1];
  r = Kestro(dir_, {"dump", file_, "--all", "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), kCustomers + 1u);
  EXPECT_EQ(lines[0], "record,free,id,name,score,tag");
  // The second column is the free flag. For the free record only the number and the flag are
  // compared, since its bytes no longer hold a customer.
  EXPECT_EQ(lines[2].rfind("2,1,", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("3,0,3,", 0), 0u) << lines[3];
}

TEST_F(LoadedTool, FindRankAndAtAgree) {
  // A unique key: one record.
  Result r = Kestro(dir_, {"find", file_, "--key", "id", "42", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto found = nlohmann::json::parse(r.out);
  EXPECT_EQ(found["record"], 42);
  EXPECT_EQ(found["fields"]["name"], NameOf(42));

  // A folded key with duplicates: every "SMITH a"-like name, in any case, and only those.
  const std::string name = NameOf(7);  // "smith h"
  r = Kestro(dir_, {"find", file_, "--key", "name", "SMITH H", "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  int expected = 0;
  // Customers 7 and 189 are both "smith h" (189 = 7 + 182), so two matches and a heading are
  // expected, three lines in all.
  for (int i = 1; i <= kCustomers; ++i) expected += NameOf(i) == name;
  EXPECT_EQ(Lines(r.out).size(), expected + 1u) << r.out;

  // Absent: exit 1, stdout empty.
  r = Kestro(dir_, {"find", file_, "--key", "id", "9999"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("no entry"), std::string::npos);

  // Rank of every 37th id, then the entry at that rank is the same record.
  for (int id = 1; id <= kCustomers; id += 37) {
    r = Kestro(dir_, {"rank", file_, "--key", "id", std::to_string(id), "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rank = nlohmann::json::parse(r.out);
    EXPECT_EQ(rank["rank"], id);
    EXPECT_EQ(rank["exact"], true);
    // A key may be given by its number, counted from 1, as well as by name: 3 is the id key.
    r = Kestro(dir_, {"at", file_, "--key", "3", std::to_string(id), "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["record"], id);
  }
  // A value past every entry would take rank N + 1; nothing matched, so exit 1.
  r = Kestro(dir_, {"rank", file_, "--key", "name", "ZZZ", "--format", "json"});
  ASSERT_EQ(r.code, 1) << r.err;
  // Unlike find, rank still prints its answer when nothing matches, so stdout is parsed although
  // the exit code is 1.
  EXPECT_EQ(nlohmann::json::parse(r.out)["rank"], kCustomers + 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["exact"], false);
  // Rank 301 is one past the last entry, so there is nothing to show.
  r = Kestro(dir_, {"at", file_, "--key", "name", std::to_string(kCustomers + 1)});
  EXPECT_EQ(r.code, 1);
}

// The bounds give only the score, the first part of the key. If 2 were compared as a complete key,
// entries with score 2 and a name after it would fall outside the range.
TEST_F(LoadedTool, RangeStopsAfterTheInclusivePrefixBound) {
  // Scores -2..2 by the composite key; --to 2 takes in every name with score 2.
  const Result r = Kestro(dir_, {"range", file_, "--key", "score_name", "--from", "-2", "--to", "2",
                                 "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  int expected = 0;
  // Counts eight customers: 95 and 296 have -2, 57 and 258 have -1, 19 and 220 have 0, 182 has 1
  // and 144 has 2.
  for (int i = 1; i <= kCustomers; ++i) expected += ScoreOf(i) >= -2 && ScoreOf(i) <= 2;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(expected));
  // Guards the front() and back() calls below, and keeps the test from passing on an empty range.
  ASSERT_GT(expected, 0);
  EXPECT_EQ(nlohmann::json::parse(lines.front())["fields"]["score"], -2);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["fields"]["score"], 2);
}

TEST_F(LoadedTool, RefusedLinesAreNamedAndLeaveNothingBehind) {
  WriteText(dir_.file("more.csv"),
            "id,name\n"
            "301,new one\n"
            "5,duplicate id\n"  // line 3: the id key refuses it after the name keys were added
            "x,not a number\n"  // line 4
            "302,a name longer than twenty bytes\n"  // line 5
            "303,\"quoted, with comma\"\n");
  const Result r = Kestro(dir_, {"load", file_, dir_.file("more.csv")});
  // Refused lines give exit 1 although the other lines were loaded; exit 2 is for usage and open
  // errors.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("more.csv:3: key id: ErrDuplicateKey (10230)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more.csv:4: id:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more.csv:5: name: 31 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("loaded 2 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused 3 lines"), std::string::npos) << r.out;

  const nlohmann::json info = Info();
  EXPECT_EQ(info["records"]["used"], kCustomers + 2);
  for (const auto& key : info["keys"]) EXPECT_EQ(key["entries"], kCustomers + 2) << key.dump();
  const Result verified = Verify();
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_NE(verified.out.find("records and entries agree"), std::string::npos) << verified.out;
}

TEST_F(LoadedTool, LoadReadsJsonLines) {
  WriteText(dir_.file("more.jsonl"), R"({"id": 401, "name": "json one", "score": -7}
{"id": 402, "name": "json two", "tag": "0102"}

{"id": "403", "nope": 1}
)");
  const Result r = Kestro(dir_, {"load", file_, dir_.file("more.jsonl")});
  EXPECT_EQ(r.code, 0);  // a member the schema does not name is ignored, and said so
  EXPECT_NE(r.err.find("more.jsonl:4: ignoring member \"nope\""), std::string::npos) << r.err;
  const Result found = Kestro(dir_, {"find", file_, "--key", "id", "402", "--format", "json"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(nlohmann::json::parse(found.out)["fields"]["tag"], "0102");
}

TEST_F(LoadedTool, VerifyPassesAGoodFileBlock) {
  Result r = Verify();
  EXPECT_EQ(r.code, 0) << r.out;
  r = Kestro(dir_, {"verify", file_, "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["schemaChecked"], true);
  EXPECT_TRUE(report["problems"].empty());
  EXPECT_EQ(report["records"]["used"], kCustomers);
}

TEST_F(LoadedTool, VerifyNamesEachDamageDoneOnPurpose) {
  // Copies of both files while they are still good. Each case below starts from them, so the
  // damage does not add up.
  const std::vector<uint8_t> data = ReadFileBytes(dir_.file("cust.MDA"));
  const std::vector<uint8_t> index = ReadFileBytes(dir_.file("cust.MIN"));
  // Row 0 holds each key's header at its section offset: FirstFree 0, FreeCount 4, SlotCount 8,
  // SlotSize 12, Root 16, KeyTotal 20. Page n of key 1 starts at n x RowSize; its Child0Count at
  // byte 6. The data header holds SlotCount at 8; record n starts at 256 + (n - 1) x 48.
  const int32_t root = Int32At(index, 16);
  // The page's row is found by multiplying its number by the whole row size. Key 1's slot comes
  // first in the row, so no section offset is added.
  const int32_t child0Count = Int32At(index, static_cast<size_t>(root) * kRowSize + 6);
  // Edits a fresh copy of the good bytes and writes the whole file, so a case changes only what
  // its own edit touches.
  auto changeIndex = [&](auto edit) {
    std::vector<uint8_t> bytes = index;
    edit(bytes);
    WriteFileBytes(dir_.file("cust.MIN"), bytes);
  };
  auto changeData = [&](auto edit) {
    std::vector<uint8_t> bytes = data;
    edit(bytes);
    WriteFileBytes(dir_.file("cust.MDA"), bytes);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> expected;  // lines of the report contain these
  };
  // The fragments may stand anywhere in the report. In the changed field case, record 10 starts at
  // 256 + 9 x 48 = 688 and its name at 692, where Z replaces the N of "Nguyen k". Key 1 shows the
  // folded text and key 2 the text as stored. The id key does not contain the name, so no line is
  // expected for it.
  const std::vector<Case> cases = {
      {"a record deleted twice",
       [&] { DeleteTwice(17); },
       {"records: record free chain: record 17 is reached twice"}},
      {"a record deleted without its keys",
       [&] { WithLibrary([](FileBlockHandle fb) { BTDELETEREC(fb, 5); }); },
       {"key 1 (name): the entry", "points to record 5, which is free",
        "key 3 (id): the entry \"5\""}},
      {"a page count changed",
       [&] {
         changeIndex([&](auto& b) {
           // Only the count is raised, not the subtree, so verify has to count the entries itself
           // to notice the difference.
           PutInt32(b, static_cast<size_t>(root) * kRowSize + 6, child0Count + 3);
         });
       },
       {"key 1 (name): page " + std::to_string(root) + ": Child0Count " +
        std::to_string(child0Count + 3) + ", the subtree holds " + std::to_string(child0Count)}},
      {"KeyTotal changed",
       [&] { changeIndex([&](auto& b) { PutInt32(b, 20, kCustomers + 1); }); },
       {"key 1 (name): root page " + std::to_string(root) +
        ": the tree holds 300 entries, KeyTotal is 301"}},
      {"a page slot lost",
       [&] {
         changeIndex([&](auto& b) {
           // The SlotCount of key 3 lies at 4236 + 8 = 4244. One more slot than the tree and the
           // free chain account for leaves one unexplained.
           PutInt32(b, kSlot1 + kSlot2 + 8, Int32At(b, kSlot1 + kSlot2 + 8) + 1);
           b.resize(b.size() + kRowSize);  // the slot's row, should the count pass the last row
         });
       },
       {"key 3 (id): 1 page slots are neither in the tree nor free"}},
      {"a page on the free chain and in the tree",
       [&] {
         changeIndex([&](auto& b) {
           const size_t header = kSlot1 + kSlot2;             // key 3's header
           PutInt32(b, header + 0, Int32At(b, header + 16));  // FirstFree := Root
           // The FreeCount is set to match the one page now on the chain, so that the page's
           // double use is the fault to be found.
           PutInt32(b, header + 4, 1);
         });
       },
       {"key 3 (id): page", "is in the tree and on the free page chain"}},
      {"an index file cut short",
       [&] { changeIndex([&](auto& b) { b.resize(static_cast<size_t>(kRowSize) * 3 + 100); }); },
       {"index file: the file is", "cut short", "lies beyond the end of the index file"}},
      {"a field changed under its key",
       [&] { changeData([&](auto& b) { b[256 + 9 * 48 + 4] = 'Z'; }); },
       {"key 1 (name): the entry of record 10 is \"NGUYEN K\", its fields give \"ZGUYEN K\"",
        "key 2 (score_name): the entry of record 10 is \"69,Nguyen k\", its fields give "
        "\"69,Zguyen k\""}},
      {"an absurd record count",
       [&] { changeData([&](auto& b) { PutInt32(b, 8, 2000000000); }); },
       {"data file: the file is", "2,000,000,000 records of 48 bytes need", "cut short"}},
      {"the record count lowered",
       [&] { changeData([&](auto& b) { PutInt32(b, 8, kCustomers - 1); }); },
       {"data file: the file is", "points to record 300, outside 1..299"}},
  };
  for (const Case& c : cases) {
    // Both files are restored, since some cases change the data file and others the index.
    WriteFileBytes(dir_.file("cust.MDA"), data);
    WriteFileBytes(dir_.file("cust.MIN"), index);
    // Proves that the restored files pass, so the exit code 1 below comes from this case's damage
    // and not from an earlier one.
    ASSERT_EQ(Verify().code, 0) << c.name;
    c.damage();
    const Result r = Verify();
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.out << r.err;
    for (const std::string& e : c.expected)
      EXPECT_NE(r.out.find(e), std::string::npos) << c.name << ": " << e << "\n" << r.out;
    EXPECT_NE(r.out.find("problem"), std::string::npos) << c.name;
  }
}

TEST_F(LoadedTool, VerifyReportsProblemsAsJson) {
  DeleteTwice(17);
  const Result r = Kestro(dir_, {"verify", file_, "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  ASSERT_FALSE(report["problems"].empty());
  // The entries of record 17 are still in the indexes, so problems with keys can follow; those of
  // the record chain come first.
  EXPECT_EQ(report["problems"][0]["where"], "records");
  EXPECT_EQ(report["problemCount"].get<size_t>(), report["problems"].size());
}

TEST_F(LoadedTool, ReadingCommandsRunBesideAnotherReaderAndWritingOnesDoNot) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString(dir_.path()), 0);
  ASSERT_NE(task, nullptr);
  // Set before the file block is opened, since the mode decides how the files are shared from then
  // on.
  BTSETOPENMODE(task, 0x20);  // read only, others denied writing
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task, PString("cust"), 48, 0, PString(""));
  BTOPENFILEBLOCK(fb);
  ASSERT_TRUE(BTOK()) << BTERROR();
  // These commands must run while the block is held open, and without a word on stderr about it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"info", file_},
                                             {"verify", file_},
                                             {"find", file_, "--key", "id", "7"},
                                             {"dump", file_, "--limit", "1"}}) {
    const Result r = Kestro(dir_, args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.empty()) << args[0] << ": " << r.err;
  }
  WriteText(dir_.file("one.csv"), "id,name\n500,late\n");
  // Load has to open the files for writing, which the open reader denies. That is an open error,
  // so the exit code is 2 and not the 1 of a refused line.
  const Result load = Kestro(dir_, {"load", file_, dir_.file("one.csv")});
  EXPECT_EQ(load.code, 2) << load.out;
  EXPECT_NE(load.err.find("cannot open"), std::string::npos) << load.err;
  // The task is kept until here, so that the reader still holds the files when load is tried.
  BTDISPOSETASK(&task);
}

TEST_F(LoadedTool, RebuildRestoresIndexesAndKeepsDeletedRecordsDeleted) {
  // Damage the index and delete two records through the library (keys left dangling).
  WithLibrary([](FileBlockHandle fb) {
    BTDELETEREC(fb, 9);
    BTDELETEREC(fb, 200);
  });
  std::vector<uint8_t> index = ReadFileBytes(dir_.file("cust.MIN"));
  // Leaves two rows, 10,600 bytes, while an index of 300 entries needs at least six pages, so most
  // of each tree is gone.
  index.resize(static_cast<size_t>(kRowSize) * 2);
  WriteFileBytes(dir_.file("cust.MIN"), index);
  // Exit 1 and not 2: the cut file can still be opened, and verify reports what is wrong in it.
  ASSERT_EQ(Verify().code, 1);

  Result r = Kestro(dir_, {"rebuild", file_});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 deleted records stay deleted"), std::string::npos) << r.out;
  // 300 records less the two deleted ones. Had the free chain been ignored, the deleted records
  // would be indexed again.
  EXPECT_NE(r.out.find("added the keys of 298 records"), std::string::npos) << r.out;
  r = Verify();
  EXPECT_EQ(r.code, 0) << r.out;
  const nlohmann::json info = Info();
  EXPECT_EQ(info["records"]["used"], kCustomers - 2);
  EXPECT_EQ(info["records"]["free"], 2);
  // Record 9 must not be found by its old key, while its neighbour 10 must be.
  EXPECT_EQ(Kestro(dir_, {"find", file_, "--key", "id", "9"}).code, 1);
  EXPECT_EQ(Kestro(dir_, {"find", file_, "--key", "id", "10"}).code, 0);
}

TEST_F(LoadedTool, RebuildWithoutAnIndexFileUsesTheSchema) {
  ASSERT_EQ(std::remove(dir_.file("cust.MIN").c_str()), 0);
  // With the index file gone the block cannot be opened at all, which is exit 2, unlike the
  // damaged files above.
  EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 2);  // cannot open
  const Result r = Kestro(dir_, {"rebuild", file_});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The rebuild succeeds but still reports why the old index could not be used.
  EXPECT_NE(r.out.find("ErrFileNotFound"), std::string::npos) << r.out;
  EXPECT_EQ(Verify().code, 0);
}

TEST_F(LoadedTool, RebuildLeavesABrokenFreeChainAloneAndSaysSo) {
  // The link written over the id field of record 30 is 30, the same number as its id. When the
  // record counts as live again, the unique id key can therefore take it without a clash.
  DeleteTwice(30);
  const Result r = Kestro(dir_, {"rebuild", file_});
  // The indexes are rebuilt, but the deleted record could not be kept deleted, so the result is
  // not a full success.
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("not restored"), std::string::npos) << r.out;
  // Every record counts as live again, and the indexes hold them all.
  EXPECT_EQ(Verify().code, 0);
  EXPECT_EQ(Info()["records"]["used"], kCustomers);
}

TEST_F(LoadedTool, RebuildNamesTheRecordsItCannotIndex) {
  // Record 11 gets the id of record 10: the unique id key cannot hold both.
  std::vector<uint8_t> data = ReadFileBytes(dir_.file("cust.MDA"));
  // Record 11 starts at 256 + 10 x 48 = 736, and the id is its first field.
  PutInt32(data, 256 + 10 * 48, 10);
  WriteFileBytes(dir_.file("cust.MDA"), data);
  Result r = Kestro(dir_, {"rebuild", file_});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("keys: record 11: key id: ErrDuplicateKey (10230)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("added the keys of 299 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 record could not be indexed"), std::string::npos) << r.out;
  // Its other keys were taken back with it, so the indexes agree with each other.
  const nlohmann::json info = Info();
  for (const auto& key : info["keys"]) EXPECT_EQ(key["entries"], kCustomers - 1) << key.dump();
  r = Verify();
  // The rebuilt indexes are sound, but record 11 is in use without entries, and verify goes on
  // reporting that until its id is changed.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("record 11 has no entry"), std::string::npos) << r.out;
}

TEST_F(LoadedTool, RebuildReportsEachStepAsOneJsonDocument) {
  WithLibrary([](FileBlockHandle fb) {
    BTDELETEREC(fb, 9);
    BTDELETEREC(fb, 200);
  });
  // Read only after WithLibrary has closed the files, so the bytes include the two deletes.
  std::vector<uint8_t> data = ReadFileBytes(dir_.file("cust.MDA"));
  PutInt32(data, 256 + 10 * 48, 10);  // record 11 takes the id of record 10
  data.resize(data.size() + 5);       // and a write was cut short after the last record
  WriteFileBytes(dir_.file("cust.MDA"), data);
  const Result r = Kestro(dir_, {"rebuild", file_, "--format", "json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["file"], file_);
  // The 5 extra bytes are too few for a record of 48, so they are reported apart and not counted
  // as record 301.
  EXPECT_EQ(doc["partialRecord"]["bytes"], 5);
  EXPECT_EQ(doc["partialRecord"]["afterRecord"], kCustomers);
  EXPECT_TRUE(doc["rebuilt"]);
  // Counts the deleted records too; the next figures split the 300 into 2 free, 297 indexed and 1
  // refused.
  EXPECT_EQ(doc["records"], kCustomers);
  EXPECT_EQ(doc["indexes"], 3);
  EXPECT_TRUE(doc["freeRecords"]["restored"]);
  EXPECT_EQ(doc["freeRecords"]["count"], 2);
  EXPECT_EQ(doc["keys"]["state"], "added");
  EXPECT_EQ(doc["keys"]["recordsIndexed"], kCustomers - 3);
  EXPECT_EQ(doc["keys"]["recordsNotIndexed"], 1);
  // An ASSERT, because the lines below read element 0.
  ASSERT_EQ(doc["keys"]["refused"].size(), 1u) << r.out;
  EXPECT_EQ(doc["keys"]["refused"][0]["record"], 11);
  EXPECT_EQ(doc["keys"]["refused"][0]["key"], "id");
  // The key value is given as text, also for a number field.
  EXPECT_EQ(doc["keys"]["refused"][0]["value"], "10");
  // The refused record does not break off the rebuild, so the document has no "stopped" member.
  EXPECT_FALSE(doc.contains("stopped"));
}

TEST_F(LoadedTool, RebuildWithoutASchemaEmptiesIndexesOnlyWhenAskedTo) {
  // Without cust.json the tool cannot tell which fields make up the keys, so it could only empty
  // the indexes and not fill them.
  ASSERT_EQ(std::remove(dir_.file("cust.json").c_str()), 0);
  Result r = Kestro(dir_, {"rebuild", file_});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--empty-indexes"), std::string::npos) << r.err;
  // Info still works without the schema. The first refusal must come before the indexes are
  // emptied, or the entries would be lost without consent.
  EXPECT_EQ(Info()["keys"][0]["entries"], kCustomers);  // nothing was touched

  r = Kestro(dir_, {"rebuild", file_, "--empty-indexes"});
  EXPECT_EQ(r.code, 1) << r.out;  // the keys could not be restored
  EXPECT_NE(r.out.find("keys: not restored"), std::string::npos) << r.out;
  const nlohmann::json info = Info();
  EXPECT_EQ(info["records"]["used"], kCustomers);
  for (const auto& key : info["keys"]) EXPECT_EQ(key["entries"], 0) << key.dump();
  // Empty indexes pass although 300 records are in use: without the schema verify does not ask for
  // an entry per record, as it does for record 11 in the test above.
  EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 0);
}

TEST(ToolDemo, RunsOnASmallFileBlockAndLeavesItSound) {
  ScratchDir dir;
  const Result r = Kestro(dir, {"demo", "--dir", dir.file("demo"), "--records", "400"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* section : {"== load", "== exact lookups", "== range scan", "== ranks",
                              "== delete and re-add", "== verify", "== files", "== try next"}) {
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
  }
  // Three entries per record: 400 x 3 = 1,200.
  EXPECT_NE(r.out.find("ok: 400 records and 1,200 entries"), std::string::npos) << r.out;
  // Checks the files the demo leaves behind with a separate verify, not only with the one the demo
  // runs itself.
  const Result verified = Kestro(dir, {"verify", dir.file("demo/customers")});
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_TRUE(r.err.empty()) << r.err;  // no progress bar when stderr is not a terminal
}

}  // namespace

#endif  // KESTRO_CLI
