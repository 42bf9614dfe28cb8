// Text in and out: the byte escapes, rows read from CSV and JSON lines, and records written in a
// loadable form reading back as the same record images.
#include <sstream>
#include <string_view>

#include "schema_fixture.h"

namespace {

using kestro::schema::InputFormat;
using kestro::schema::InputOptions;
using kestro::schema::InputReader;
using kestro::schema::InputRow;
using kestro::schema::OutputFormat;
using kestro::schema::RecordPrinter;
using kestro::schema::SchemaError;
using schema_test::People;
using schema_test::PersonRecord;

std::string AllBytes() {
  std::string bytes;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST(Escapes, TextOutputShowsEveryControlByte) {
  // 0x7f counts as a control byte and is escaped, while 0x80 and above pass through unchanged.
  // Quotes and backslashes are escaped too, so a literal backslash cannot be mistaken for the
  // start of an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {std::string("a\nb\r\t\0", 6), "a\\nb\\r\\t\\0"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\x01\x7f\x80", "\\x01\\x7f\x80"},
  };
  for (const auto& [given, shown] : cases) {
    EXPECT_EQ(kestro::schema::EscapeControlBytes(given), shown);
    EXPECT_FALSE(kestro::schema::HasControlBytes(kestro::schema::EscapeControlBytes(given)));
  }
}

TEST(Escapes, AnyBytesWrittenAsJsonReadBackAsTheSameBytes) {
  // Every byte, the placeholder characters themselves, a valid two-byte character, and a byte
  // escape right after a high surrogate (which stays a character of its own).
  const std::string values[] = {AllBytes(), "\xf4\x8f\xbe\x80 and \xf4\x8f\xbf\xbf", "caf\xc3\xa9",
                                "\xed\xa0\x80\x80"};
  for (const std::string& value : values) {
    const std::string json = kestro::schema::JsonText(nlohmann::ordered_json{{"v", value}});
    ASSERT_TRUE(kestro::schema::IsValidUtf8(json)) << json;
    const nlohmann::json parsed =
        nlohmann::json::parse(kestro::schema::JsonEscapesToPlaceholders(json));
    EXPECT_EQ(kestro::schema::PlaceholdersToBytes(parsed.at("v").get<std::string>()), value)
        << json;
  }
  EXPECT_EQ(kestro::schema::JsonText(nlohmann::ordered_json("\xff")), "\"\\udcff\"");
  EXPECT_EQ(kestro::schema::JsonText(nlohmann::ordered_json("ok")), "\"ok\"");
}

// Collects every row, including those that carry an error, since a bad row does not end the
// reading. An unusable header throws SchemaError instead, which passes through to the caller.
std::vector<InputRow> ReadAll(const std::string& text, InputFormat format,
                              const InputOptions& options = {}) {
  std::istringstream in(text);
  InputReader reader(in, format, People(), "in", options);
  std::vector<InputRow> rows;
  InputRow row;
  while (reader.Next(row)) rows.push_back(row);
  return rows;
}

TEST(Readers, CsvRowsBecomeRecordImagesWithTheirLines) {
  const std::string csv =
      "\xef\xbb\xbfid;name;note\n"
      "1;\"Ann;\nMarie\";x\n"
      "# skipped\n"
      "\n"
      "2;Bo\n"
      "x;Cy\n"
      "3;\"Dee\"junk\n";
  InputOptions options;
  options.delimiter = ';';
  options.comment = '#';
  const std::vector<InputRow> rows = ReadAll(csv, InputFormat::Csv, options);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].line, 2);
  EXPECT_EQ(rows[0].record, PersonRecord({{"id", "1"}, {"name", "Ann;\nMarie"}}));
  EXPECT_EQ(rows[1].line, 6);  // the quoted line break, the comment and the blank line count
  EXPECT_EQ(rows[1].record, PersonRecord({{"id", "2"}, {"name", "Bo"}}));
  EXPECT_NE(rows[2].error.find("not an unsigned integer"), std::string::npos) << rows[2].error;
  EXPECT_EQ(rows[3].error, "text after a quoted cell");
}

TEST(Readers, AHeaderThatCannotBeUsedIsRefusedAsAWhole) {
  // The second case shows that the default delimiter is a comma, so "a;b" in the third is read as
  // a single column name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty input, no header row"},
      {"id,id\n", "the header names \"id\" twice"},
      {"a;b\n", "names no field of the schema"},
  };
  for (const auto& [text, because] : cases) {
    try {
      ReadAll(text, InputFormat::Csv);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const SchemaError& e) {
      EXPECT_NE(std::string(e.what()).find(because), std::string::npos) << e.what();
    }
  }
}

TEST(Readers, JsonLinesTakeNumbersStringsAndEscapedBytes) {
  // Only the first line is loadable; its unknown member "other" is ignored. The rest are valid
  // JSON of the wrong kind, a string that is no number, and an object cut short, and each must
  // yield its own row with an error.
  const std::string lines =
      "{\"id\": 7, \"tag\": \"ff\", \"name\": \"z\\udcff\", \"other\": true}\n"
      "[1]\n"
      "{\"id\": \"nine\"}\n"
      "{\"id\": \n";
  const std::vector<InputRow> rows = ReadAll(lines, InputFormat::JsonLines);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].error, "");
  EXPECT_EQ(rows[0].record, PersonRecord({{"id", "7"}, {"tag", "ff"}, {"name", "z\xff"}}));
  EXPECT_EQ(rows[1].error, "not a JSON object");
  EXPECT_NE(rows[2].error.find("id: "), std::string::npos);
  EXPECT_EQ(rows[3].error.rfind("not valid JSON", 0), 0u);
}

// FNV-1a 64, computed apart from the reader's: the digest `h` carried on over `bytes`.
uint64_t Fnv1a(std::string_view bytes, uint64_t h = 14695981039346656037ull) {
  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
  // flip the upper bits of h. The product wraps modulo 2^64, as the hash requires.
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// After each row the reader tells where the row ends in the input (its line end included) and
// the digest of the input up to there: across the 64 KiB reads of the source, after a mark,
// quoted line breaks, CRLF and skipped lines, in both formats.
TEST(Readers, EachRowTellsWhereItEndsAndTheDigestOfTheInputUpToThere) {
  struct Case {
    const char* what;
    InputFormat format;
    std::string head;     // before the rows
    std::string row;      // one row; %d becomes its number
    std::string lastOne;  // the row ends after the first line break after this
  };
  // In the CSV row the search starts at the carriage return, which skips the line break inside the
  // quotes. The comment and blank line after it lie beyond the row's end, so they count towards
  // the next row's position.
  const std::vector<Case> cases = {
      {"csv", InputFormat::Csv, "\xef\xbb\xbfid,name\n", "%d,\"a\nb\"\r\n# c\n\n", "\r"},
      {"json lines", InputFormat::JsonLines, "", "{\"id\": %d, \"name\": \"x\"}\n\n", "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.head;
    std::vector<size_t> ends;           // where each row ends
    for (int i = 1; i <= 12000; ++i) {  // far beyond one read of 64 KiB
      std::string row = c.row;
      row.replace(row.find("%d"), 2, std::to_string(i));
      // Measured after the number is filled in, because its digits shift the offsets, and before
      // the row is appended. For the first CSV row the head is 11 bytes and the closing line feed
      // is at offset 8, so the row ends at 11 + 8 + 1 = 20.
      ends.push_back(text.size() + row.find('\n', row.find(c.lastOne)) + 1);
      text += row;
    }
    std::istringstream in(text);
    InputOptions options;
    options.comment = '#';
    InputReader reader(in, c.format, People(), "in", options);
    InputRow row;
    size_t n = 0;
    size_t digested = 0;
    uint64_t digest = Fnv1a("");
    while (reader.Next(row)) {
      // Guards ends[n] below, should the reader return more rows than were written.
      ASSERT_LT(n, ends.size());
      ASSERT_TRUE(row.error.empty()) << row.error;
      ASSERT_EQ(reader.taken(), static_cast<int64_t>(ends[n])) << "row " << n + 1;
      // Only the bytes since the previous row's end are hashed, which includes the skipped lines
      // between the two rows. Starting again from the beginning for each of 12000 rows would make
      // the cost quadratic.
      digest = Fnv1a(std::string_view(text).substr(digested, ends[n] - digested), digest);
      digested = ends[n];
      ASSERT_EQ(reader.digest(), digest) << "row " << n + 1;
      ++n;
    }
    EXPECT_EQ(n, ends.size());
    // Once Next has returned false, the skipped lines after the last row are taken as well, so
    // position and digest cover the whole input.
    EXPECT_EQ(reader.taken(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(reader.digest(), Fnv1a(text));
  }
}

TEST(Writers, LoadableOutputReadsBackAsTheSameRecords) {
  // The values are chosen to strain both formats: delimiter, quotes and a line break in one name,
  // bytes that are not UTF-8 in another, and a record with nothing set.
  const std::vector<std::vector<uint8_t>> records = {
      PersonRecord(
          {{"id", "1"}, {"name", "a,\"b\"\nc"}, {"city", "X"}, {"delta", "-5"}, {"tag", "00ff10"}}),
      PersonRecord({{"id", "4294967295"}, {"name", "\x80\xff\x01"}}),
      PersonRecord({}),
  };
  for (const auto& [format, input] : {std::pair{OutputFormat::Csv, InputFormat::Csv},
                                      std::pair{OutputFormat::Json, InputFormat::JsonLines}}) {
    std::ostringstream out;
    const std::optional<kestro::schema::Schema> schema = People();
    RecordPrinter printer(out, format, schema, 0, false);
    printer.SetLoadable(true);
    // CSV input is refused without a header row. For JSON lines this call must add nothing that
    // reads as a row, since the row count is compared with the record count below.
    printer.Header();
    for (size_t i = 0; i < records.size(); ++i)
      printer.Print(static_cast<int32_t>(i + 1), records[i].data(), 32, false);
    const std::vector<InputRow> rows = ReadAll(out.str(), input);
    ASSERT_EQ(rows.size(), records.size()) << out.str();
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(rows[i].error, "") << out.str();
      EXPECT_EQ(rows[i].record, records[i]) << out.str();
    }
  }
}

TEST(Writers, EntriesAreShownBesideTheirRecords) {
  const std::optional<kestro::schema::Schema> schema = People();
  const std::vector<uint8_t> record = PersonRecord({{"id", "3"}, {"name", "Ann Lee"}});
  // The key bytes are big-endian, as stored keys are, unlike the id inside the record. They must
  // be decoded through the key's parts to show 3.
  const kestro::schema::EntryColumns entry{2, std::string("\0\0\0\x03", 4)};
  std::ostringstream text;
  RecordPrinter(text, OutputFormat::Text, schema, 1, false)
      .Print(9, record.data(), 32, false, &entry);
  EXPECT_EQ(text.str(),
            "rank 2  key 3  record 9: id=3 name=\"Ann Lee\" city=\"\" delta=0 tag=000000\n");
  std::ostringstream json;
  RecordPrinter(json, OutputFormat::Json, schema, 1, true)
      .Print(9, record.data(), 32, true, &entry);
  // The parser accepts one value and throws on anything but white space after it, so this also
  // checks that a single object was printed.
  const nlohmann::json parsed = nlohmann::json::parse(json.str());
  EXPECT_EQ(parsed.at("rank"), 2);
  EXPECT_EQ(parsed.at("key").at("id"), 3);
  EXPECT_EQ(parsed.at("record"), 9);
  EXPECT_EQ(parsed.at("free"), true);
  EXPECT_EQ(parsed.at("fields").at("name"), "Ann Lee");
}

}  // namespace
