// What users reach for in their first hour: continuing a load that stopped, reloading a file
// with changed rows, compacting a file block where it lies, and choosing records by any field.
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::ScratchDir;

// The fields fill the 24 bytes exactly: 4 for id, 12 for name, 8 for city. The id key refuses a
// second record with the same id, while many records share a city. The keys array must hold the
// last closing bracket of the text, since one test inserts a third key just before it.
constexpr const char* kSchema = R"({"recordLength": 24,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 12, "type": "text"},
             {"name": "city", "offset": 16, "length": 8, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
           {"name": "city", "parts": ["city"], "duplicates": true}]})";

// Both ends are included, and city is the id modulo 3, so Rows(1, 30) puts ten ids (1, 4, ... 28)
// in c1. The prefix changes the name alone: loading an id again under another prefix leaves both
// of its key values as they were.
std::string Rows(int from, int to, const std::string& prefix = "n") {
  std::string csv = "id,name,city\n";
  for (int i = from; i <= to; ++i) {
    csv +=
        std::to_string(i) + "," + prefix + std::to_string(i) + ",c" + std::to_string(i % 3) + "\n";
  }
  return csv;
}

class Workflows : public ::testing::Test {
 protected:
  // Each test starts from an empty file block t with the schema above. The fatal assertion keeps a
  // test body from running when the create failed.
  void SetUp() override {
    WriteText(dir_.file("schema.json"), kSchema);
    ASSERT_EQ(Run({"create", File("t"), "--schema", dir_.file("schema.json")}).code, 0);
  }
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args) { return Kestro(dir_, args); }
  // Each call overwrites in.csv. A wrong exit code ends only this helper, so the calling test
  // still runs its own checks afterwards.
  void Load(const std::string& csv, const std::vector<std::string>& options = {}, int code = 0) {
    WriteText(File("in.csv"), csv);
    std::vector<std::string> args = {"load", File("t"), File("in.csv")};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = Run(args);
    ASSERT_EQ(r.code, code) << r.out << r.err;
  }
  // The records as CSV rows (no header), in number order.
  std::vector<std::string> Records(const std::string& name = "t") {
    const Result r = Run({"dump", File(name), "--format", "csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = Lines(r.out);
    // With the header gone and no free records, index i holds record i + 1. The guard covers a
    // dump that failed and printed nothing.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  void ExpectSound(const std::string& name = "t") {
    const Result r = Run({"verify", File(name)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  // The exit code is not looked at here: a failed info shows up as text the caller does not find.
  std::string Info(const std::string& name = "t") { return Run({"info", File(name)}).out; }

  ScratchDir dir_;
};

TEST_F(Workflows, SkipContinuesALoadAfterTheRowsItHadRead) {
  std::string first = Rows(1, 30);
  Load(first);
  // The header does not count as a skipped row. Were it counted, row 30 would be read again and
  // refused by the unique id key, and the load would not exit with 0.
  Load(Rows(1, 100), {"--skip", "30"});
  const auto records = Records();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records[30], "31,n31,c1");
  ExpectSound();
  Load(Rows(1, 100), {"--skip", "100"});  // nothing left to read: nothing added
  EXPECT_EQ(Records().size(), 100u);
}

TEST_F(Workflows, ReplaceUpdatesRecordsInPlaceOnAUniqueKey) {
  Load(Rows(1, 50));
  // Without --replace every existing id is refused, and a refused line leaves no free record.
  Load(Rows(41, 60, "m"), {}, 1);
  // Ids 41 to 50 are refused and 51 to 60 are added, so 50 + 10 = 60 records are in use.
  EXPECT_TRUE(Contains(Info(), "used 60, free 0")) << Info();
  // Ids 41 to 60 exist and are updated, 61 to 70 are new, which makes 70 records. Had an update
  // been a delete and an add, record 41 might have moved.
  Load(Rows(41, 70, "r"), {"--replace"});
  const auto records = Records();
  ASSERT_EQ(records.size(), 70u);
  EXPECT_EQ(records[0], "1,n1,c1");
  EXPECT_EQ(records[40], "41,r41,c2") << "updated where it lay, record 41";
  EXPECT_EQ(records[69], "70,r70,c1");
  EXPECT_TRUE(Contains(Info(), "used 70, free 0")) << Info();
  ExpectSound();
  const Result found = Run({"find", File("t"), "--key", "id", "45"});
  EXPECT_TRUE(Contains(found.out, "r45")) << found.out;
}

TEST_F(Workflows, CompactInPlaceKeepsTheNameAndLeavesNothingBehind) {
  Load(Rows(1, 60));
  // Two holes in the middle and the last record itself: 60 - 3 = 57 must remain, numbered without
  // gaps.
  ASSERT_EQ(Run({"delete", File("t"), "--record", "5", "--record", "17", "--record", "60"}).code,
            0);
  const auto before = Records();
  const Result r = Run({"compact", File("t")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The CSV rows carry no record numbers, so equal dumps mean that the same rows survived in the
  // same order, though their numbers have shifted.
  EXPECT_EQ(Records(), before);
  EXPECT_TRUE(Contains(Info(), "used 57, free 0, last 57")) << Info();
  ExpectSound();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().string().rfind('.', 0) != 0)
      names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.csv", "schema.json", "t.MDA", "t.MIN", "t.json"}));
  // This second pass takes in the dot files the first one left out, so a hidden leftover of the
  // compaction is caught too.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(Contains(entry.path().filename().string(), "compact")) << entry.path();
}

// A file block of one record: every count of the messages is singular.
TEST_F(Workflows, ACountOfOneIsSingular) {
  Load(Rows(1, 1));
  const std::string t = File("t");
  EXPECT_EQ(Run({"verify", t}).out,
            t + ": ok: 1 record (0 free), 2 keys with 2 entries, " + "records and entries agree\n");
  // The dump goes through standard input (the "-" argument) into u, which does not exist until
  // this load makes it.
  WriteText(File("t.dump"), Run({"dump", t, "--format", "kestro"}).out);
  kestro_cli_test::RunOptions fromDump;
  fromDump.stdinFile = File("t.dump");
  const Result restored = Kestro(dir_, {"load", File("u"), "-", "--format", "kestro"}, fromDump);
  EXPECT_EQ(restored.out, "restored 1 record and 2 entries into " + File("u") + "\n");
  const Result rebuilt = Run({"rebuild", t});
  EXPECT_TRUE(Contains(rebuilt.out, "rebuilt " + t + ": 1 record of 24 bytes")) << rebuilt.out;
  EXPECT_TRUE(Contains(rebuilt.out, "keys: added the keys of 1 record (")) << rebuilt.out;
  // One more record's bytes beyond the header's count: a writer that did not close.
  std::FILE* data = std::fopen(File("t.MDA").c_str(), "ab");
  ASSERT_NE(data, nullptr);
  // Exactly one record length is appended, so the message must count one whole record beyond the
  // header's one.
  std::fwrite("0123456789abcdefghijklmn", 1, 24, data);
  std::fclose(data);
  const Result refused = Run({"update", t, "--record", "1", "--set", "name=x"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(Contains(refused.err, "beyond the 1 record its header counts: 1 record)"))
      << refused.err;
  // The refused update must have left the surplus bytes where they were, as verify still counts
  // all 24.
  EXPECT_TRUE(Contains(Run({"verify", t}).out, "24 more than its 1 record needs:"));
}

TEST_F(Workflows, WhereChoosesRecordsByFieldsThatAreNotKeys) {
  Load(Rows(1, 30));
  struct Case {
    std::vector<std::string> where;
    size_t count;
  };
  // Several conditions must all hold: 7 % 3 is 1, so id 7 is in c1, while id 8 is in c2 and the
  // pair matches nothing. An empty value matches only an empty name, and no row has one.
  const std::vector<Case> cases = {
      {{"name=n7"}, 1},         {{"city=c1"}, 10}, {{"city=c1", "id=7"}, 1},
      {{"city=c1", "id=8"}, 0}, {{"name="}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"dump", File("t"), "--format", "csv"};
    for (const std::string& w : c.where) args.insert(args.end(), {"--where", w});
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The header line is printed even when no record matches, hence the one extra line.
    EXPECT_EQ(Lines(r.out).size(), c.count + 1) << c.where[0] << "\n" << r.out;
    args[0] = "count";
    // Elements 2 and 3 are --format and csv; the file and the --where pairs stay for count.
    args.erase(args.begin() + 2, args.begin() + 4);
    const Result counted = Run(args);
    // Unlike dump, count exits with 1 when nothing matches.
    EXPECT_EQ(counted.code, c.count > 0 ? 0 : 1) << counted.err;
    EXPECT_EQ(counted.out, std::to_string(c.count) + "\n") << c.where[0];
    args.push_back("--json");
    const nlohmann::json doc = nlohmann::json::parse(Run(args).out);
    EXPECT_EQ(doc["count"], c.count) << c.where[0];
    EXPECT_EQ(doc["where"], c.where);
  }
  const Result unknown = Run({"dump", File("t"), "--where", "colour=red"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(Contains(unknown.err, "colour")) << unknown.err;
}

// The breaks a new user met, each through the command that broke.
TEST_F(Workflows, RebuildWithASchemaOfMoreKeysKeepsThatSchema) {
  Load(Rows(1, 20));
  std::string more = kSchema;
  // The last bracket closes the keys array, so the new key becomes the third. Finding n7 by it
  // below works only if the larger schema replaced the one kept beside the files.
  more.insert(more.rfind(']'), R"(, {"name": "name", "parts": ["name"], "duplicates": true})");
  WriteText(File("more.json"), more);
  const Result rebuilt = Run({"rebuild", File("t"), "--schema", File("more.json")});
  ASSERT_EQ(rebuilt.code, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(Records().size(), 20u) << "dump takes the files with the schema kept beside them";
  const Result found = Run({"find", File("t"), "--key", "name", "n7"});
  EXPECT_EQ(found.code, 0) << found.err;
  ExpectSound();
}

TEST_F(Workflows, ADamagedIndexHeaderNamesRebuild) {
  Load(Rows(1, 20));
  {
    // The r+b mode keeps the file's length and overwrites just its first 40 bytes; wb would have
    // emptied it.
    std::FILE* f = std::fopen(File("t.MIN").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string junk(40, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  for (const char* command : {"verify", "info", "dump"}) {
    const Result r = Run({command, File("t")});
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_TRUE(Contains(r.err, "kestro rebuild " + File("t"))) << command << ": " << r.err;
  }
  ASSERT_EQ(Run({"rebuild", File("t")}).code, 0);
  ExpectSound();
  EXPECT_EQ(Records().size(), 20u);
}

TEST_F(Workflows, FormatJsonIsTakenWhereJsonIs) {
  Load(Rows(1, 20));
  // The first element spells out its type because the loop cannot deduce one from bare braces.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"info", File("t")},
                                                  {"verify", File("t")},
                                                  {"stats", File("t"), "--key", "id"}}) {
    std::vector<std::string> json = command;
    json.push_back("--json");
    std::vector<std::string> format = command;
    format.insert(format.end(), {"--format", "json"});
    const Result a = Run(json);
    const Result b = Run(format);
    EXPECT_EQ(b.code, 0) << command[0] << ": " << b.err;
    EXPECT_EQ(b.out.substr(0, 1), "{") << command[0] << ": " << b.out;
    // The pool's counters of the run differ; the documents have the same members.
    EXPECT_EQ(Lines(b.out).size(), Lines(a.out).size()) << command[0];
  }
}

TEST_F(Workflows, AMalformedJsonLineIsReportedInPlainWords) {
  WriteText(File("in.jsonl"), "{\"id\": 1, \"name\": x}\n");
  const Result r = Run({"load", File("t"), File("in.jsonl")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "in.jsonl:1: not valid JSON: parse error")) << r.err;
  // The JSON library starts its messages with an exception name in brackets, which must not reach
  // the user.
  EXPECT_FALSE(Contains(r.err, "json.exception")) << r.err;
}

}  // namespace

#endif  // KESTRO_CLI
