// Schema documents: what is accepted, what is refused and why, the document written back, and a
// schema checked against the files it is used with.
#include "schema_fixture.h"

namespace {

using kestro::KeySpec;
using kestro::schema::ParseSchemaText;
using kestro::schema::Schema;
using kestro::schema::SchemaError;
using schema_test::People;

// The expected figures are those of the schema People() returns, so a change there must be matched
// here and in the mismatch test below, which quotes its names and lengths.
TEST(SchemaDocument, ReadsFieldsKeysAndTheirFigures) {
  const Schema& s = People();
  // These size checks are ASSERTs because the lines after them index into the vectors, and a short
  // vector would be read past its end.
  ASSERT_EQ(s.recordLength, 32);
  ASSERT_EQ(s.fields.size(), 5u);
  EXPECT_EQ(s.fields[2].name, "city");
  EXPECT_EQ(s.fields[2].pad, ' ');
  EXPECT_EQ(s.fields[1].pad, '\0');
  ASSERT_EQ(s.keys.size(), 3u);
  // Parts are positions in fields, in key order: 2 is city, which comes ahead of field 1.
  EXPECT_EQ(s.keys[1].parts, (std::vector<int>{2, 1}));
  EXPECT_EQ(s.keys[1].length, 20);  // the parts' lengths add up
  EXPECT_TRUE(s.keys[1].foldUpper);
  EXPECT_EQ(s.KeyIndex("delta"), 2);
  EXPECT_EQ(s.KeyIndex("nope"), -1);
  const std::vector<KeySpec> declared = s.Declarations();
  ASSERT_EQ(declared.size(), 3u);
  EXPECT_EQ(declared[0].length, 4);
  EXPECT_FALSE(declared[0].duplicates);
  EXPECT_EQ(declared[1].length, 20);
  EXPECT_TRUE(declared[1].duplicates);
}

// Equal dumps alone would not reveal a member that ToJson leaves out, since it would be absent
// from both texts; the padding and key flags are therefore checked on the parsed schema as well.
TEST(SchemaDocument, ItsOwnJsonReadsBackAsTheSameSchema) {
  const std::string written = People().ToJson().dump();
  const Schema again = ParseSchemaText(written, "again");
  EXPECT_EQ(again.ToJson().dump(), written);
  EXPECT_EQ(again.fields[2].pad, ' ');
  EXPECT_TRUE(again.keys[1].foldUpper);
  EXPECT_TRUE(again.keys[2].duplicates);
}

struct Refusal {
  const char* what;
  std::string document;
  const char* because;  // a part of the message
};

// The field text is pasted between the brackets as it stands, so it may hold several objects
// joined by commas, while keys must be a whole array. The default length of 16 matters to the case
// of a field at offset 10 with 8 bytes, which ends at 18.
std::string OneField(const std::string& field, const std::string& keys = "[]", int length = 16) {
  return R"({"recordLength": )" + std::to_string(length) + R"(, "fields": [)" + field +
         R"(], "keys": )" + keys + "}";
}

TEST(SchemaDocument, RefusesWhatDoesNotFitAndSaysWhy) {
  const std::string id = R"({"name": "id", "offset": 0, "length": 4, "type": "uint"})";
  // Nine keys, k0 to k8, with distinct names over the same valid field, so that their number is
  // what gets refused.
  const std::string nineKeys = [&] {
    std::string keys = "[";
    for (int i = 0; i < 9; ++i)
      keys += std::string(i ? "," : "") + R"({"name": "k)" + std::to_string(i) +
              R"(", "parts": ["id"]})";
    return keys + "]";
  }();
  // The two record length cases expect different ranges, 1..32767 for 0 and 0..32767 for 40000, so
  // each pins its own message. The 60-byte key passes a record length of 64 so that its field fits
  // and the key limit is what it meets.
  const Refusal cases[] = {
      {"not JSON", "{", "not valid JSON"},
      {"not an object", "[]", "must be a JSON object"},
      {"unknown member", R"({"recordLength": 4, "fields": [], "extra": 1})",
       "unknown member \"extra\""},
      {"record length 0", R"({"recordLength": 0, "fields": []})", "1..32767"},
      {"record length too large", R"({"recordLength": 40000, "fields": []})", "0..32767"},
      {"field past the record",
       OneField(R"({"name": "a", "offset": 10, "length": 8, "type": "text"})"),
       "ends at byte 18, past the record length 16"},
      {"integer of 3 bytes", OneField(R"({"name": "a", "offset": 0, "length": 3, "type": "int"})"),
       "1, 2, 4 or 8 bytes"},
      {"unknown type", OneField(R"({"name": "a", "offset": 0, "length": 3, "type": "float"})"),
       "type \"float\" is not one of"},
      {"pad on an integer",
       OneField(R"({"name": "a", "offset": 0, "length": 4, "type": "uint", "pad": "space"})"),
       "only text fields take \"pad\""},
      {"two fields of one name", OneField(id + "," + id), "two fields are named \"id\""},
      {"key of an unknown field", OneField(id, R"([{"name": "k", "parts": ["nope"]}])"),
       "no field named \"nope\""},
      {"key of no parts", OneField(id, R"([{"name": "k", "parts": []}])"), "needs \"parts\""},
      {"key too long",
       OneField(R"({"name": "a", "offset": 0, "length": 60, "type": "text"})",
                R"([{"name": "k", "parts": ["a"]}])", 64),
       "is 60 bytes long; a key holds 1..50 bytes"},
      {"nine keys", OneField(id, nineKeys), "has 9 keys; a file block holds at most 8"},
      {"bad fold", OneField(id, R"([{"name": "k", "parts": ["id"], "fold": "lower"}])"),
       "\"fold\" is \"upper\" or \"none\""},
  };
  for (const Refusal& c : cases) {
    try {
      ParseSchemaText(c.document, "s.json");
      // Reached only when the parser returns normally; the loop then goes on to the remaining
      // cases.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SchemaError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test,
      // and the prefix carries the name given to the parser.
      EXPECT_EQ(message.rfind("schema s.json: ", 0), 0u) << c.what << ": " << message;
      EXPECT_NE(message.find(c.because), std::string::npos) << c.what << ": " << message;
    }
  }
}

TEST(SchemaDocument, AFileThatCannotBeReadIsRefused) {
  EXPECT_THROW(kestro::schema::LoadSchemaFile("/nonexistent/people.json"), SchemaError);
  // A directory exists and can be opened on Linux, but reading it fails, unlike the missing path
  // above.
  EXPECT_THROW(kestro::schema::LoadSchemaFile("/tmp"), SchemaError);
}

TEST(SchemaDocument, MismatchesWithTheFilesAreNamedOneByOne) {
  const std::vector<KeySpec> fits = People().Declarations();
  EXPECT_TRUE(kestro::schema::SchemaMismatches(People(), 32, fits).empty());

  // Two keys are altered and the record length is given as 40; the third key still fits and must
  // add no message. Messages come with the record length first, then the keys in order, numbered
  // from 1 although the vector starts at 0.
  std::vector<KeySpec> other = fits;
  other[0].length = 8;
  other[1].duplicates = false;
  const auto problems = kestro::schema::SchemaMismatches(People(), 40, other);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], "the schema's record length is 32, the data file's 40");
  EXPECT_EQ(problems[1], "key 1 (id) is 4 bytes in the schema, 8 in the index file");
  EXPECT_EQ(problems[2],
            "key 2 (city_name) allows duplicates in the schema but not in the index file");

  // When the key counts differ, the count is the one problem reported; the absent keys are not
  // listed singly.
  const auto fewer = kestro::schema::SchemaMismatches(People(), 32, {fits[0]});
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer[0], "the schema has 3 keys, the files 1");
}

}  // namespace
