// kestro load on input as it comes from spreadsheets, exports and other tools: other delimiters,
// comment lines, short rows, columns the schema does not name, a byte-order mark, an unclosed
// quote, JSON lines with extra members. What was stored is read back from the data file.
#include <sys/stat.h>

#include "cli_runner.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::WriteText;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;

// Runs the tool's create, load and verify commands in a scratch directory and checks the exit
// code, the messages and the bytes left in the data file. Each InputCase reaches the LoadInput
// test through GetParam and gets its own new file block, so a block must be created from this
// schema before its input is loaded. StoredRecords then walks the data file itself and Decoded
// turns each record into text, with offsets that must match the schema here. The last test puts
// inputs that fail as a whole through one shared file block and expects exit code 2 for each.
constexpr const char* kPeopleSchema = R"({
  "recordLength": 32,
  "fields": [
    {"name": "id", "offset": 0, "length": 4, "type": "uint"},
    {"name": "name", "offset": 4, "length": 16, "type": "text"},
    {"name": "city", "offset": 20, "length": 12, "type": "text"}
  ],
  "keys": [
    {"name": "id", "parts": ["id"]},
    {"name": "name", "parts": ["name"], "duplicates": true}
  ]
})";
// Must equal recordLength in the schema: 4 + 16 + 12 bytes, with no gap between the fields.
constexpr int kRecordLength = 32;
// Offset of the first record in the data file, so record 2 starts at 256 + 32 = 288.
constexpr int kDataHeader = 256;

// A stored record as "id|name|city", its text fields without padding.
std::string Decoded(const std::vector<uint8_t>& bytes, size_t at) {
  // The id is stored low byte first: bytes 2, 1, 0, 0 give 2 + 256 = 258. The top byte is cast
  // before its shift because a uint8_t promotes to int, where a value of 128 or more shifted by 24
  // would not fit.
  const uint32_t id = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                      static_cast<uint32_t>(bytes[at + 3]) << 24;
  auto text = [&](size_t from, size_t length) {
    // The explicit length keeps a value that fills its field, and so has no NUL, from running on
    // into the next field.
    std::string s(reinterpret_cast<const char*>(bytes.data() + at + from), length);
    // Without a NUL, find gives npos and substr keeps the whole field. Bytes after the first NUL
    // are dropped, so these tests do not compare them.
    return s.substr(0, s.find('\0'));
  };
  return std::to_string(id) + "|" + text(4, 16) + "|" + text(20, 12);
}

// Reads the file's bytes directly rather than through the tool's dump, so a fault shared by load
// and dump could not hide itself.
std::vector<std::string> StoredRecords(const std::string& dataFile) {
  const std::vector<uint8_t> bytes = ReadFileBytes(dataFile);
  std::vector<std::string> records;
  // Stops before a partial record at the end. A file of 320 bytes yields the records at 256 and
  // 288, and one no longer than the header yields none.
  for (size_t at = kDataHeader; at + kRecordLength <= bytes.size(); at += kRecordLength)
    records.push_back(Decoded(bytes, at));
  return records;
}

struct InputCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* what;
  // The extension matters: the .tsv case passes no delimiter option. The name also appears in
  // expected messages such as "in.csv:2:".
  const char* inputName;
  std::string content;
  std::vector<std::string> options;
  // 0 when no line was refused, 1 when some were, even though the other lines are stored.
  int code;
  std::vector<std::string> stored;
  std::vector<std::string> inStderr;  // each must appear (once, when listed once)
  std::string inStdout;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.what; }

class LoadInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(LoadInput, StoresWhatTheInputMeans) {
  const InputCase& c = GetParam();
  ScratchDir dir;
  WriteText(dir.file("src.json"), kPeopleSchema);
  const std::string file = dir.file("people");
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"create", file, "--schema", dir.file("src.json")}).code,
            0);
  WriteText(dir.file(c.inputName), c.content);
  std::vector<std::string> args = {"load", file, dir.file(c.inputName)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto r = kestro_cli_test::Kestro(dir, args);
  EXPECT_EQ(r.code, c.code) << r.err;
  // The whole list is compared in order, so a refused line must leave neither a record nor a gap
  // between its neighbours.
  EXPECT_EQ(StoredRecords(dir.file("people.MDA")), c.stored) << r.err;
  for (const std::string& part : c.inStderr) {
    const size_t first = r.err.find(part);
    EXPECT_NE(first, std::string::npos) << "missing \"" << part << "\" in: " << r.err;
    if (first != std::string::npos) {
      // Searching on from first + 1 finds a second copy, so a note about ignored columns printed
      // for each row would fail here.
      EXPECT_EQ(r.err.find(part, first + 1), std::string::npos) << "repeated: " << r.err;
    }
  }
  EXPECT_TRUE(Contains(r.out, c.inStdout)) << r.out;
  // Runs after partly refused loads too: refusing a line must not leave the file block
  // inconsistent.
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"verify", file}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadInput,
    ::testing::Values(
        InputCase{"tsv_by_extension",
                  "in.tsv",
                  "id\tname\tcity\n1\tAnn, Jr\tRome\n",
                  {},
                  0,
                  {"1|Ann, Jr|Rome"},
                  {},
                  "loaded 1 record"},
        InputCase{"semicolon",
                  "in.csv",
                  "id;name;city\n1;Ann;Rome\n2;\"B;b\";Oslo\n",
                  {"--delimiter", ";"},
                  0,
                  {"1|Ann|Rome", "2|B;b|Oslo"},
                  {},
                  "loaded 2 records"},
        InputCase{"tab_by_name",
                  "in.txt",
                  "id\tname\n7\tZed\n",
                  {"--delimiter", "tab"},
                  0,
                  {"7|Zed|"},
                  {},
                  "loaded 1 record"},
        InputCase{"comments",
                  "in.csv",
                  "# exported 2026\nid,name,city\n1,Ann,Rome\n# a note\n\n2,Bob,Oslo\n",
                  {"--comment", "#"},
                  0,
                  {"1|Ann|Rome", "2|Bob|Oslo"},
                  {},
                  "loaded 2 records"},
        InputCase{"byte_order_mark",
                  "in.csv",
                  "\xEF\xBB\xBFid,name\r\n3,Cy\r\n",
                  {},
                  0,
                  {"3|Cy|"},
                  {},
                  "loaded 1 record"},
        InputCase{"short_rows_stored_empty",
                  "in.csv",
                  "id,name,city\n1,Ann\n2\n3,Cy,Oslo\n",
                  {},
                  0,
                  {"1|Ann|", "2||", "3|Cy|Oslo"},
                  {},
                  "2 short rows had missing cells stored empty"},
        InputCase{"short_rows_refused_when_strict",
                  "in.csv",
                  "id,name,city\n1,Ann\n3,Cy,Oslo\n",
                  {"--strict-rows"},
                  1,
                  {"3|Cy|Oslo"},
                  {"in.csv:2: 2 cells, the header has 3"},
                  "refused 1 line"},
        InputCase{"long_rows_refused",
                  "in.csv",
                  "id,name\n1,Ann,extra\n2,Bob\n",
                  {},
                  1,
                  {"2|Bob|"},
                  {"in.csv:2: 3 cells, the header has 2"},
                  "loaded 1 record"},
        InputCase{"unknown_columns_ignored_once",
                  "in.csv",
                  "id,age,name,notes\n1,40,Ann,x\n2,50,Bob,y\n",
                  {},
                  0,
                  {"1|Ann|", "2|Bob|"},
                  {"ignoring columns \"age\", \"notes\", not named by the schema"},
                  "loaded 2 records"},
        InputCase{"unclosed_quote",
                  "in.csv",
                  "id,name\n1,Ann\n2,\"Bob\n3,Cy\n4,Di\n",
                  {},
                  1,
                  {"1|Ann|"},
                  {"in.csv:3: the quote opened on line 3 is never closed; the 2 lines after it"},
                  "refused 1 line"},
        InputCase{"jsonl_flat_objects_with_extra_members",
                  "in.jsonl",
                  "{\"record\": 1, \"id\": 1, \"name\": \"Ann\", \"city\": \"Rome\"}\n"
                  "{\"record\": 2, \"id\": \"2\", \"name\": \"Bob\"\n"
                  "{\"id\": 3, \"name\": \"Cy\", \"free\": false}\n",
                  {},
                  1,
                  {"1|Ann|Rome", "3|Cy|"},
                  {"in.jsonl:1: ignoring member \"record\"", "in.jsonl:3: ignoring member \"free\"",
                   "in.jsonl:2: not valid JSON"},
                  "loaded 2 records"},
        InputCase{"jsonl_byte_order_mark_and_comments",
                  "in.jsonl",
                  "\xEF\xBB\xBF# people\n{\"id\": 5, \"name\": \"Ed\"}\n",
                  {"--comment", "#"},
                  0,
                  {"5|Ed|"},
                  {},
                  "loaded 1 record"},
        // A number beyond what JSON numbers hold refuses its line, not the whole load; an escaped
        // character beyond U+FFFF (a surrogate pair) is text, not an escaped byte.
        InputCase{"jsonl_number_out_of_range_and_a_surrogate_pair",
                  "in.jsonl",
                  "{\"id\": 1e999, \"name\": \"Ann\"}\n"
                  "{\"id\": 2, \"name\": \"\\ud800\\udc80\\udc80\"}\n",
                  {},
                  1,
                  {"2|\xF0\x90\x82\x80\x80|"},
                  {"in.jsonl:1: not valid JSON"},
                  "loaded 1 record"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.what; });

TEST(LoadInputErrors, NameTheInputAndTheCause) {
  ScratchDir dir;
  WriteText(dir.file("src.json"), kPeopleSchema);
  const std::string file = dir.file("people");
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"create", file, "--schema", dir.file("src.json")}).code,
            0);
  ::mkdir(dir.file("adir").c_str(), 0700);
  // Also used by the two option cases below, where the message about the option must appear
  // although the input is faulty as well.
  WriteText(dir.file("empty.csv"), "");
  // Read with commas, this header is one column called "id;name", which matches no field.
  WriteText(dir.file("wrong.csv"), "id;name\n1;Ann\n");
  WriteText(dir.file("twice.csv"), "id,name,id\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are matched as substrings, so they may stop early. The delimiter "::" fails for being
  // two bytes, whereas the quote is one byte and still refused as a comment mark.
  const std::vector<Case> cases = {
      {{"load", file, dir.file("adir")}, dir.file("adir") + ": is a directory, not an input file"},
      {{"load", file, dir.file("none.csv")}, dir.file("none.csv") + ": cannot be read: No such"},
      {{"load", file, dir.file("empty.csv")}, "empty input, no header row"},
      {{"load", file, dir.file("wrong.csv")}, "names no field of the schema (is --delimiter"},
      {{"load", file, dir.file("twice.csv")}, "the header names \"id\" twice"},
      {{"load", file, dir.file("empty.csv"), "--delimiter", "::"}, "--delimiter is one byte"},
      {{"load", file, dir.file("empty.csv"), "--comment", "\""}, "--comment is one byte"},
  };
  for (const Case& c : cases) {
    const auto r = kestro_cli_test::Kestro(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  // One check after all seven failed loads, which must have left the shared file block intact.
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"verify", file}).code, 0);
}

}  // namespace

#endif  // KESTRO_CLI
