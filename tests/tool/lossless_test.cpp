// dump | load copies every record byte for byte, in every format, for schemas of every shape:
// generated schemas (fields that overlap, text padded with NULs or spaces, integers, bytes, and
// bytes no field covers) and records of awkward bytes (padding inside values, quotes, delimiters,
// line breaks, bytes that are not UTF-8). What a text format cannot carry is refused whole.
#include <random>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::RunOptions;
using kestro_cli_test::Slurp;
using kestro_cli_test::WriteText;
using kestro_test::PString;
using kestro_test::ScratchDir;

struct FieldSpec {
  std::string name;
  int offset;
  int length;
  std::string type;  // text, uint, int, bytes
  bool spacePad;
};

struct SchemaSpec {
  int recordLength = 0;
  std::vector<FieldSpec> fields;
  bool key = false;  // a duplicates key on the first field
  std::vector<bool> covered;

  std::string Json() const {
    nlohmann::ordered_json doc = {{"recordLength", recordLength}};
    doc["fields"] = nlohmann::ordered_json::array();
    for (const FieldSpec& f : fields) {
      nlohmann::ordered_json field = {
          {"name", f.name}, {"offset", f.offset}, {"length", f.length}, {"type", f.type}};
      if (f.spacePad) field["pad"] = "space";
      doc["fields"].push_back(field);
    }
    doc["keys"] = nlohmann::ordered_json::array();
    if (key) {
      doc["keys"].push_back({{"name", "k"}, {"parts", {fields[0].name}}, {"duplicates", true}});
    }
    return doc.dump();
  }
  bool HasGaps() const { return std::find(covered.begin(), covered.end(), false) != covered.end(); }
};

// Fields laid side by side over the record, some bytes left to no field, and aliases over
// ranges that other fields hold already.
SchemaSpec GenerateSchema(std::mt19937& rng, bool gaps) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  SchemaSpec s;
  s.recordLength = pick(1, 48);
  auto add = [&](int offset, int room) {
    static const char* const kTypes[] = {"text", "text", "uint", "int", "bytes"};
    FieldSpec f{"f" + std::to_string(s.fields.size()), offset, 0, kTypes[pick(0, 4)],
                pick(0, 2) == 0};
    if (f.type == "uint" || f.type == "int") {
      int length = 8;
      while (length > room) length /= 2;
      f.length = length;
    } else {
      f.length = pick(1, room);
    }
    if (f.type != "text") f.spacePad = false;
    s.fields.push_back(f);
    return f.length;
  };
  for (int at = 0; at < s.recordLength;) {
    if (gaps && pick(0, 3) == 0) {
      at += pick(1, 3);  // bytes of no field
      continue;
    }
    at += add(at, s.recordLength - at);
  }
  for (int aliases = pick(0, 2); aliases > 0; --aliases) {
    const int offset = pick(0, s.recordLength - 1);
    add(offset, s.recordLength - offset);
  }
  if (s.fields.empty()) add(0, s.recordLength);
  s.covered.assign(static_cast<size_t>(s.recordLength), false);
  for (const FieldSpec& f : s.fields) {
    for (int i = 0; i < f.length; ++i) s.covered[static_cast<size_t>(f.offset + i)] = true;
  }
  s.key = s.fields[0].length <= 50 && pick(0, 1) == 0;
  return s;
}

// Bytes that codecs get wrong: padding bytes inside and at the end of values, the delimiters
// and quotes of CSV and TSV, line breaks, backslashes, bytes that are not UTF-8.
std::vector<uint8_t> GenerateRecord(std::mt19937& rng, const SchemaSpec& s) {
  static const uint8_t kBytes[] = {'a',  'Z',  ' ', ' ', 0,    0,    ',',  '"',  '\t', '\n',
                                   '\r', '\\', '{', '#', 0xff, 0xc3, 0xa9, 0x80, '1',  '-'};
  std::vector<uint8_t> record(static_cast<size_t>(s.recordLength));
  for (size_t i = 0; i < record.size(); ++i) {
    record[i] = s.covered[i]
                    ? kBytes[std::uniform_int_distribution<size_t>(0, sizeof kBytes - 1)(rng)]
                    : 0;  // what load stores where no field is
  }
  return record;
}

class Lossless : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args, const std::string& stdinFile = "/dev/null") {
    RunOptions options;
    options.stdinFile = stdinFile;
    return Kestro(dir_, args, options);
  }
  // File block NAME made by the tool with the schema, its records written through the library.
  void MakeBlock(const std::string& name, const SchemaSpec& s,
                 const std::vector<std::vector<uint8_t>>& records) {
    WriteText(File(name + "-schema.json"), s.Json());
    const Result created = Run({"create", File(name), "--schema", File(name + "-schema.json")});
    ASSERT_EQ(created.code, 0) << created.err << s.Json();
    TaskHandle task = nullptr;
    BTNEWTASK(&task, PString(dir_.path()), 0);
    ASSERT_NE(task, nullptr);
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task, PString(name), static_cast<int16_t>(s.recordLength), s.key ? 1 : 0,
                   s.key ? kestro_test::KeyDescription({{s.fields[0].length, 1}})
                         : kestro_test::KeyDescription({}));
    BTOPENFILEBLOCK(fb);
    ASSERT_TRUE(BTOK()) << BTERROR();
    for (const auto& record : records) {
      int32_t n = 0;
      BTADDREC(fb, &n, record.data());
      ASSERT_TRUE(BTOK());
    }
    BTCLOSEFILEBLOCK(fb);
    ASSERT_TRUE(BTOK());
    BTDISPOSETASK(&task);
  }
  // The records of a file block, byte for byte, in number order.
  std::string Records(const std::string& name) {
    const Result r = Run({"dump", File(name), "--format", "hex"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  ScratchDir dir_;
};

struct Format {
  const char* name;
  const char* file;  // the dump's file name; load takes the format from its extension
  std::vector<std::string> loadOptions;
};

const std::vector<Format> kFormats = {
    {"csv", "d.csv", {}},
    {"tsv", "d.tsv", {}},
    {"jsonl", "d.jsonl", {}},
    {"json", "d.json", {"--format", "json"}},
    {"kestro", "d.dump", {"--format", "kestro"}},
};

TEST_F(Lossless, DumpThenLoadCopiesEveryRecordOfGeneratedSchemasInEveryFormat) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    const SchemaSpec schema = GenerateSchema(rng, seed % 3 == 0);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 12; ++i) records.push_back(GenerateRecord(rng, schema));
    const std::string a = "a" + std::to_string(seed);
    MakeBlock(a, schema, records);
    const std::string expected = Records(a);
    for (const Format& f : kFormats) {
      const std::string what =
          "seed " + std::to_string(seed) + ", " + f.name + ": " + schema.Json();
      const std::string b = "b" + std::to_string(seed) + f.name;
      ASSERT_EQ(Run({"create", File(b), "--schema", File(a + "-schema.json")}).code, 0);
      const Result dump = Run({"dump", File(a), "--format", f.name});
      ASSERT_EQ(dump.code, 0) << what << dump.err;
      WriteText(File(f.file), dump.out);
      std::vector<std::string> load = {"load", File(b), File(f.file)};
      load.insert(load.end(), f.loadOptions.begin(), f.loadOptions.end());
      const Result loaded = Run(load);
      ASSERT_EQ(loaded.code, 0) << what << loaded.err;
      EXPECT_EQ(Records(b), expected) << what;
    }
  }
}

TEST_F(Lossless, BytesOfNoFieldAreRefusedByTheTextFormatsBeforeAnythingIsWritten) {
  std::mt19937 rng(7);
  SchemaSpec schema;
  do schema = GenerateSchema(rng, true);
  while (!schema.HasGaps());
  std::vector<std::vector<uint8_t>> records = {GenerateRecord(rng, schema),
                                               GenerateRecord(rng, schema)};
  const size_t gap = static_cast<size_t>(
      std::find(schema.covered.begin(), schema.covered.end(), false) - schema.covered.begin());
  records[1][gap] = 'x';
  MakeBlock("a", schema, records);
  for (const Format& f : kFormats) {
    const Result dump = Run({"dump", File("a"), "--format", f.name});
    if (std::string(f.name) == "kestro") {
      EXPECT_EQ(dump.code, 0) << dump.err;  // it keeps every byte
      continue;
    }
    EXPECT_NE(dump.code, 0) << f.name;
    EXPECT_TRUE(dump.out.empty()) << f.name << ": " << dump.out;
    EXPECT_TRUE(Contains(dump.err, "record 2")) << dump.err;
    EXPECT_TRUE(Contains(dump.err, "--format kestro")) << dump.err;
  }
}

// The cases users met: a text field holding a space, and a short alias inside a longer field.
TEST_F(Lossless, TrailingSpacesAndAliasesComeBackAsTheyWere) {
  SchemaSpec schema;
  schema.recordLength = 12;
  schema.fields = {{"name", 0, 12, "text", false}, {"prefix", 0, 5, "text", false}};
  schema.covered.assign(12, true);
  auto record = [](std::string text) {
    text.resize(12, '\0');
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  MakeBlock("a", schema, {record("abcd efgh"), record(" "), record("x  "), record("")});
  const Result csv = Run({"dump", File("a"), "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(csv.out, "name,prefix\nabcd efgh,\"abcd \"\n\" \",\" \"\n\"x  \",\"x  \"\n,\n")
      << "no NUL byte, the spaces kept (and quoted, for readers that trim them)";
  WriteText(File("d.csv"), csv.out);
  ASSERT_EQ(Run({"create", File("b"), "--schema", File("a-schema.json")}).code, 0);
  ASSERT_EQ(Run({"load", File("b"), File("d.csv")}).code, 0);
  EXPECT_EQ(Records("b"), Records("a"));

  // One field: an empty value must not make an empty line, which load skips as blank.
  SchemaSpec one;
  one.recordLength = 3;
  one.fields = {{"v", 0, 3, "text", false}};
  one.covered.assign(3, true);
  MakeBlock("c", one, {{0, 0, 0}, {'q', 0, 0}, {0, 0, 0}});
  for (const char* format : {"csv", "tsv"}) {
    const Result dump = Run({"dump", File("c"), "--format", format});
    ASSERT_EQ(dump.code, 0) << dump.err;
    const std::string d = File(std::string("d1.") + format);
    WriteText(d, dump.out);
    const std::string copy = std::string("c") + format;
    ASSERT_EQ(Run({"create", File(copy), "--schema", File("c-schema.json")}).code, 0);
    const Result loaded = Run({"load", File(copy), d});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_EQ(Records(copy), Records("c")) << format;
  }
}

}  // namespace

#endif  // KESTRO_CLI
