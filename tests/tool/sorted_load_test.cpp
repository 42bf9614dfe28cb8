// A load into an empty file block builds its indexes in one sorted pass; a load into one that
// holds records inserts line by line. Both must refuse the same lines (a key that an earlier kept
// line holds in a unique index, also when the line that first held it was refused for another
// key), keep the same records and leave indexes that verify and hold the same entries. And the
// reading commands, which open the files for reading only, write nothing to them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/kestro_test.h"
#include "tool/cli_runner.h"

namespace {

using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::ScratchDir;

constexpr const char* kSchema = R"({"recordLength": 16,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "code", "offset": 4, "length": 4, "type": "text"},
             {"name": "city", "offset": 8, "length": 8, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"]},
           {"name": "code", "parts": ["code"]},
           {"name": "city", "parts": ["city"], "duplicates": true}]})";

// Line 3 repeats id 1 and is refused, so line 4 may keep code B; line 5 repeats code A of line 2;
// line 6 repeats both the id of the refused line 5 and the code of the kept line 4.
constexpr const char* kInput =
    "id,code,city\n"
    "1,A,Rome\n"
    "1,B,Oslo\n"
    "2,B,Rome\n"
    "3,A,Lima\n"
    "3,B,Oslo\n"
    "4,C,Rome\n";

struct Outcome {
  int code;
  std::vector<std::string> refusals;  // the stderr lines naming a refused line
  std::vector<std::string> entries;   // every key's entries, with the fields of their records
};

// rank,key,record,fields... without the record column.
std::vector<std::string> WithoutRecordNumbers(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const size_t second = e.find(',', e.find(',') + 1);
    const size_t third = e.find(',', second + 1);
    out.push_back(e.substr(0, second) + e.substr(third));
  }
  return out;
}

Outcome LoadInto(const ScratchDir& dir, const std::string& name, bool holdsARecord) {
  const std::string file = dir.file(name);
  EXPECT_EQ(Kestro(dir, {"create", file, "--schema", dir.file("schema.json")}).code, 0);
  if (holdsARecord) {
    WriteText(dir.file("first.csv"), "id,code,city\n900,Z,Zurich\n");
    EXPECT_EQ(Kestro(dir, {"load", file, dir.file("first.csv")}).code, 0);
  }
  const Result r = Kestro(dir, {"load", file, dir.file("in.csv")});
  Outcome o{r.code, {}, {}};
  for (const std::string& line : Lines(r.err))
    if (line.find("in.csv:") != std::string::npos) o.refusals.push_back(line);
  EXPECT_EQ(Kestro(dir, {"verify", file}).code, 0) << name;
  for (const char* key : {"id", "code", "city"}) {
    const Result dump = Kestro(dir, {"dump", file, "--key", key, "--format", "csv"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    for (const std::string& line : Lines(dump.out))
      if (line.find("Zurich") == std::string::npos)
        o.entries.push_back(std::string(key) + ": " + line);
  }
  return o;
}

TEST(SortedLoad, RefusesTheLinesThatLineByLineInsertionRefuses) {
  ScratchDir dir;
  WriteText(dir.file("schema.json"), kSchema);
  WriteText(dir.file("in.csv"), kInput);
  const Outcome sorted = LoadInto(dir, "sorted", false);
  const Outcome inserted = LoadInto(dir, "inserted", true);
  EXPECT_EQ(sorted.code, 1);
  EXPECT_EQ(inserted.code, 1);
  ASSERT_EQ(sorted.refusals.size(), 3u) << sorted.refusals.front();
  EXPECT_NE(sorted.refusals[0].find("in.csv:3: key id: ErrDuplicateKey (10230)"), std::string::npos)
      << sorted.refusals[0];
  EXPECT_NE(sorted.refusals[1].find("in.csv:5: key code: ErrDuplicateKey (10230)"),
            std::string::npos)
      << sorted.refusals[1];
  EXPECT_NE(sorted.refusals[2].find("in.csv:6: key code: ErrDuplicateKey (10230)"),
            std::string::npos)
      << sorted.refusals[2];
  EXPECT_EQ(sorted.refusals, inserted.refusals);
  // The records differ in number only (the inserting load reuses a refused line's number).
  EXPECT_EQ(WithoutRecordNumbers(sorted.entries), WithoutRecordNumbers(inserted.entries));
  EXPECT_EQ(sorted.entries.size(), 3u * (3 + 1));  // three kept lines and a heading per key
}

}  // namespace

namespace {

// The modification time of a file, to the nanosecond: a write of the same bytes changes it too.
std::pair<int64_t, int64_t> ModifiedAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

TEST(ReadingCommands, WriteNothingToTheFiles) {
  ScratchDir dir;
  WriteText(dir.file("schema.json"), kSchema);
  WriteText(dir.file("in.csv"), "id,code,city\n1,A,Rome\n2,B,Oslo\n3,C,Lima\n");
  const std::string file = dir.file("r");
  ASSERT_EQ(Kestro(dir, {"create", file, "--schema", dir.file("schema.json")}).code, 0);
  ASSERT_EQ(Kestro(dir, {"load", file, dir.file("in.csv")}).code, 0);
  const auto data = ModifiedAt(dir.file("r.MDA"));
  const auto index = ModifiedAt(dir.file("r.MIN"));
  const std::vector<std::vector<std::string>> commands = {{"find", file, "2", "--key", "id"},
                                                          {"rank", file, "B", "--key", "code"},
                                                          {"at", file, "50%", "--key", "city"},
                                                          {"info", file},
                                                          {"verify", file},
                                                          {"dump", file, "--key", "city"},
                                                          {"stats", file, "--key", "id"}};
  for (const auto& command : commands) {
    const Result r = Kestro(dir, command);
    EXPECT_EQ(r.code, 0) << command.front() << ": " << r.err;
    EXPECT_EQ(r.err, "") << command.front();
  }
  EXPECT_EQ(ModifiedAt(dir.file("r.MDA")), data);
  EXPECT_EQ(ModifiedAt(dir.file("r.MIN")), index);
}

}  // namespace
