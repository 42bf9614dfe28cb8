// Dumps that load back: CSV and JSON lines copy the records and keys; the kestro format restores
// a file block byte for byte; a salvage dump reads a damaged one without its index; compact
// copies without free records; delete and update keep every key in step with its record.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::RunOptions;
using kestro_cli_test::WriteText;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;
using kestro_test::WriteFileBytes;

// Text with and without folding, a signed integer, raw bytes; keys on a name (duplicates,
// folded), on score and name together, and on a unique id.
constexpr const char* kSchema = R"({
  "recordLength": 40,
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
constexpr int kRows = 500;

std::string Rows(int count) {
  static const char* const names[] = {"smith", "Jones, Jr", "garcia", "O\"Neil", "kim"};
  std::string csv = "id,name,score,tag\n";
  for (int i = 1; i <= count; ++i) {
    std::string name = std::string(names[i % 5]) + " " + std::to_string(i % 37);
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    csv += std::to_string(i) + "," + quoted + "\"," + std::to_string((i * 37) % 201 - 100) + "," +
           (i % 2 ? "beef" : "0a00") + "\n";
  }
  return csv;
}

class Dumps : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.file("schema.json"), kSchema);
    WriteText(dir_.file("in.csv"), Rows(kRows));
    ASSERT_EQ(Create("a"), 0);
    const Result r = Run({"load", File("a"), dir_.file("in.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    // Free records in the middle and at the end, deleted with their keys.
    ASSERT_EQ(
        Run({"delete", File("a"), "--record", "7", "--record", "250", "--record", "500"}).code, 0);
  }

  std::string File(const std::string& name) const { return dir_.file(name); }
  int Create(const std::string& name) {
    return Run({"create", File(name), "--schema", dir_.file("schema.json")}).code;
  }
  Result Run(const std::vector<std::string>& args, const std::string& stdinFile = "/dev/null") {
    RunOptions options;
    options.stdinFile = stdinFile;
    return Kestro(dir_, args, options);
  }
  // The output of a command, which must succeed.
  std::string Output(const std::vector<std::string>& args) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  // Writes a command's output to a file, as a pipe would carry it.
  std::string Saved(const std::vector<std::string>& args, const std::string& name) {
    WriteText(dir_.file(name), Output(args));
    return dir_.file(name);
  }
  // Each key's entries in index order, as JSON lines without record numbers (which a copy
  // may change).
  std::vector<nlohmann::json> Entries(const std::string& name) {
    std::vector<nlohmann::json> all;
    for (const char* key : {"name", "score_name", "id"}) {
      for (const std::string& line :
           Lines(Output({"dump", File(name), "--key", key, "--format", "json"}))) {
        nlohmann::json entry = nlohmann::json::parse(line);
        entry.erase("record");
        all.push_back(entry);
      }
    }
    return all;
  }
  void ExpectSound(const std::string& name) {
    const Result r = Run({"verify", File(name)});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("records and entries agree"), std::string::npos) << r.out;
  }

  ScratchDir dir_;
};

TEST_F(Dumps, CsvAndJsonLinesLoadBackWithTheSameRecordsAndKeys) {
  struct Case {
    const char* dumpFormat;
    const char* loadFormat;
  };
  for (const Case c : {Case{"csv", "csv"}, Case{"json", "jsonl"}, Case{"jsonl", "jsonl"}}) {
    SCOPED_TRACE(c.dumpFormat);
    const std::string b = std::string("b") + c.dumpFormat;
    ASSERT_EQ(Create(b), 0);
    const std::string dump = Saved({"dump", File("a"), "--format", c.dumpFormat}, "dump.txt");
    const Result loaded = Run({"load", File(b), "-", "--format", c.loadFormat}, dump);
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("loaded " + std::to_string(kRows - 3) + " records"),
              std::string::npos)
        << loaded.out;
    EXPECT_EQ(Output({"dump", File(b), "--format", "csv"}),
              Output({"dump", File("a"), "--format", "csv"}));
    EXPECT_EQ(Entries(b), Entries("a"));
    ExpectSound(b);
  }
}

TEST_F(Dumps, TheKestroFormatRestoresTheFileBlockByteForByte) {
  const std::string dump = Saved({"dump", File("a"), "--format", "kestro"}, "full.dump");
  const Result r = Run({"load", File("c"), "-", "--format", "kestro"}, dump);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(3 free)"), std::string::npos) << r.out;
  // Every record at its number, free records with their bytes and chain order, the schema.
  EXPECT_EQ(ReadFileBytes(File("c.MDA")), ReadFileBytes(File("a.MDA")));
  EXPECT_EQ(ReadFileBytes(File("c.json")), ReadFileBytes(File("a.json")));
  EXPECT_EQ(Output({"dump", File("c"), "--format", "kestro"}), kestro_cli_test::Slurp(dump));
  EXPECT_EQ(Output({"dump", File("c"), "--all", "--format", "csv"}),
            Output({"dump", File("a"), "--all", "--format", "csv"}));
  ExpectSound("c");

  // Only into a new or empty file block; a dump cut short is named as such.
  const Result again = Run({"load", File("c"), "-", "--format", "kestro"}, dump);
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("new or empty file block"), std::string::npos) << again.err;
  std::vector<std::string> lines = Lines(kestro_cli_test::Slurp(dump));
  lines.resize(lines.size() - 100);
  std::string cut;
  for (const std::string& line : lines) cut += line + "\n";
  WriteText(dir_.file("cut.dump"), cut);
  const Result short_ = Run({"load", File("d"), dir_.file("cut.dump"), "--format", "kestro"});
  EXPECT_EQ(short_.code, 1);
  EXPECT_NE(short_.err.find("cut short"), std::string::npos) << short_.err;
}

TEST_F(Dumps, SalvageReadsTheRecordsOfADamagedFileBlockWithoutItsIndex) {
  const std::string expected = Output({"dump", File("a"), "--format", "csv"});
  // Two records a crash left past the header's count: id 9001 and 9002, named "late".
  std::vector<uint8_t> data = ReadFileBytes(File("a.MDA"));
  for (uint32_t id : {9001u, 9002u}) {
    std::vector<uint8_t> record(40, 0);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(id >> (8 * i));
    for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>("late"[i]);
    data.insert(data.end(), record.begin(), record.end());
  }
  WriteFileBytes(File("a.MDA"), data);
  const std::string withLate = expected + "9001,late,0,0000\n9002,late,0,0000\n";

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<uint8_t> index = ReadFileBytes(File("a.MIN"));
  const std::vector<Case> cases = {
      {"records past the header", [] {}},
      {"the index file missing", [&] { std::remove(File("a.MIN").c_str()); }},
      {"the index file's headers overwritten",
       [&] {
         std::vector<uint8_t> bad = index;
         std::fill(bad.begin(), bad.begin() + 64, 0xEE);
         WriteFileBytes(File("a.MIN"), bad);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(File("a.MIN"), index);
    c.damage();
    const std::vector<uint8_t> before = ReadFileBytes(File("a.MDA"));
    const Result r = Run({"dump", File("a"), "--salvage", "--format", "csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, withLate);
    EXPECT_NE(r.err.find("2 records lie beyond the header's count"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(File("a.MDA")), before) << "salvage changed the data file";
  }
  // A salvage dump in the kestro format restores the records, their numbers and their keys.
  const std::string dump =
      Saved({"dump", File("a"), "--salvage", "--format", "kestro"}, "salvage.dump");
  const Result restored = Run({"load", File("s"), "-", "--format", "kestro"}, dump);
  ASSERT_EQ(restored.code, 0) << restored.err << restored.out;
  EXPECT_EQ(Output({"dump", File("s"), "--format", "csv"}), withLate);
  ExpectSound("s");
  EXPECT_EQ(Run({"find", File("s"), "--key", "id", "9002"}).code, 0);
}

TEST_F(Dumps, CompactCopiesWithoutFreeRecordsAndWithFreshIndexes) {
  const Result r = Run({"compact", File("a"), File("small")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("3 free records left out"), std::string::npos) << r.out;
  const nlohmann::json info = nlohmann::json::parse(Output({"info", File("small"), "--json"}));
  EXPECT_EQ(info["records"]["free"], 0);
  EXPECT_EQ(info["records"]["used"], kRows - 3);
  EXPECT_EQ(info["records"]["last"], kRows - 3);
  for (const auto& key : info["keys"]) {
    EXPECT_EQ(key["pagesFree"], 0) << key.dump();
    EXPECT_EQ(key["entries"], kRows - 3) << key.dump();
  }
  EXPECT_EQ(Output({"dump", File("small"), "--format", "csv"}),
            Output({"dump", File("a"), "--format", "csv"}));
  EXPECT_EQ(Entries("small"), Entries("a"));
  ExpectSound("small");
  const Result exists = Run({"compact", File("a"), File("small")});
  EXPECT_EQ(exists.code, 2);
  EXPECT_NE(exists.err.find("exists already"), std::string::npos) << exists.err;

  const Result json = Run({"compact", File("a"), File("again"), "--format", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["target"], File("again"));
  EXPECT_FALSE(doc["inPlace"]);
  EXPECT_EQ(doc["records"], kRows - 3);
  EXPECT_EQ(doc["freeRecordsLeftOut"], 3);
  EXPECT_EQ(doc["entries"], (kRows - 3) * static_cast<int>(info["keys"].size()));
  EXPECT_EQ(doc["indexes"], info["keys"].size());
  EXPECT_EQ(doc["dataFile"]["bytesAfter"], std::filesystem::file_size(File("again.MDA")));
  EXPECT_EQ(doc["indexFile"]["bytesAfter"], std::filesystem::file_size(File("again.MIN")));
}

TEST_F(Dumps, DeleteAndUpdateKeepEveryKeyInStepWithTheRecord) {
  auto found = [&](const std::string& key, const std::string& value) {
    const Result r = Run({"find", File("a"), "--key", key, value, "--format", "json"});
    return r.code == 0 ? Lines(r.out).size() : 0u;
  };
  // By key value: every record whose entry equals it (a key with duplicates).
  const size_t kims = found("name", "kim 1");
  ASSERT_GT(kims, 1u);
  Result r = Run({"delete", File("a"), "--key", "name", "KIM 1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("deleted " + std::to_string(kims) + " of " + std::to_string(kims)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(found("name", "kim 1"), 0u);
  ExpectSound("a");

  // Update by key value and by record number: the entries move with the fields.
  r = Run({"update", File("a"), "--key", "id", "42", "--set", "name=renamed", "--set", "score=-7"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(found("name", "renamed"), 1u);
  EXPECT_EQ(found("score_name", "-7,renamed"), 1u);
  r = Run({"update", File("a"), "--record", "43", "--set", "id=4300"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(found("id", "43"), 0u);
  EXPECT_EQ(found("id", "4300"), 1u);
  ExpectSound("a");

  // A change that a unique key refuses leaves the record and all its keys as they were.
  const std::string before = Output({"dump", File("a"), "--format", "csv"});
  r = Run({"update", File("a"), "--record", "44", "--set", "id=45", "--set", "name=clash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ErrDuplicateKey"), std::string::npos) << r.err;
  EXPECT_EQ(Output({"dump", File("a"), "--format", "csv"}), before);
  EXPECT_EQ(found("name", "clash"), 0u);
  ExpectSound("a");
  // The same in JSON: what was chosen, changed and refused.
  r = Run({"update", File("a"), "--record", "44", "--record", "46", "--set", "id=45", "--json"});
  EXPECT_EQ(r.code, 1);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["command"], "update");
  EXPECT_EQ(doc["chosen"], 2);
  EXPECT_EQ(doc["updated"], nlohmann::json::array());
  ASSERT_EQ(doc["refused"].size(), 2u) << r.out;
  EXPECT_EQ(doc["refused"][1]["record"], 46);
  EXPECT_NE(doc["refused"][1]["error"].get<std::string>().find("ErrDuplicateKey"),
            std::string::npos);
  EXPECT_TRUE(doc["complete"]);

  // Nothing matched, or a record not in use: exit 1, nothing changed.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {{"delete", File("a"), "--key", "id", "999999"}, "no record matched"},
      {{"delete", File("a"), "--record", "7"}, "record 7 is not in use"},
      {{"update", File("a"), "--record", "0", "--set", "score=1"}, "record 0 is not in use"},
  };
  for (const Case& c : refusals) {
    r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(Output({"dump", File("a"), "--format", "csv"}), before);
  r = Run({"delete", File("a"), "--record", "44", "--format", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["deleted"], nlohmann::json::array({44}));
  ExpectSound("a");
}

}  // namespace

#endif  // KESTRO_CLI
