// Fuzzes the schema layer's parsers, which the kestro tool's load reads its input with: rows of
// delimited text and JSON lines (under a fixed schema with every field type), schema documents,
// and the byte escapes of JSON output. Whatever the input, a parser either refuses it with the
// layer's own error or gives
// well-formed results: every record image has the schema's length, rows come in line order, a
// schema that is accepted describes fields inside its records and reads back from its own JSON
// as the same schema, and any bytes written as JSON read back as the same bytes.
//
// Input: byte 0 picks the parser (mod 4: CSV, JSON lines, schema, escapes), byte 1 the CSV
// options (delimiter in bits 0-1, '#' comments in bit 2, strict rows in bit 3); the rest is the
// text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kestro/schema.hpp"

namespace {

using kestro::schema::InputFormat;
using kestro::schema::InputOptions;
using kestro::schema::InputReader;
using kestro::schema::InputRow;
using kestro::schema::Schema;
using kestro::schema::SchemaError;

constexpr const char* kSchemaText = R"({"recordLength": 40,
  "fields": [{"name": "name", "offset": 0, "length": 12, "type": "text"},
             {"name": "city", "offset": 12, "length": 8, "type": "text", "pad": "space"},
             {"name": "n", "offset": 20, "length": 4, "type": "uint"},
             {"name": "delta", "offset": 24, "length": 8, "type": "int"},
             {"name": "tag", "offset": 32, "length": 4, "type": "bytes"}],
  "keys": [{"name": "name", "parts": ["name"]},
           {"name": "city_n", "parts": ["city", "n"], "duplicates": true}]})";

const Schema& RowSchema() {
  static const Schema schema = kestro::schema::ParseSchemaText(kSchemaText, "fuzz.json");
  return schema;
}

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "tool_input_fuzz: %s\n", what);
    std::abort();
  }
}

void FuzzRows(InputFormat format, uint8_t optionBits, const std::string& text) {
  static const char kDelimiters[] = {',', '\t', ';', '|'};
  InputOptions options;
  options.delimiter = kDelimiters[optionBits & 3];
  options.comment = (optionBits & 4) != 0 ? '#' : -1;
  options.strictRows = (optionBits & 8) != 0;
  std::istringstream in(text);
  try {
    InputReader reader(in, format, RowSchema(), "fuzz.csv", options);
    InputRow row;
    int64_t lastLine = 0;
    size_t rows = 0;
    while (reader.Next(row)) {
      Check(++rows <= text.size() + 1, "more rows than the input has bytes");
      Check(row.line > lastLine, "rows out of line order");
      lastLine = row.line;
      if (row.error.empty()) {
        Check(row.record.size() == static_cast<size_t>(RowSchema().recordLength),
              "a record image of the wrong length");
      }
      reader.TakeIgnoredNames();
    }
  } catch (const SchemaError&) {
    // Refused as a whole (a header naming a field twice): what a reader reports and stops on.
  }
}

void FuzzSchema(const std::string& text) {
  Schema schema;
  try {
    schema = kestro::schema::ParseSchemaText(text, "fuzz.json");
  } catch (const SchemaError&) {
    return;
  }
  Check(schema.recordLength >= 1 && schema.recordLength <= 32767, "record length out of range");
  for (const kestro::schema::Field& f : schema.fields) {
    Check(f.offset >= 0 && f.length >= 1 && f.offset + f.length <= schema.recordLength,
          "a field outside the record");
  }
  Check(schema.keys.size() <= 8, "more than 8 keys");
  for (const kestro::schema::KeyDef& k : schema.keys) {
    Check(k.length >= 1 && k.length <= 50, "a key length outside 1..50");
    for (int part : k.parts) {
      Check(part >= 0 && part < static_cast<int>(schema.fields.size()), "a key part out of range");
    }
  }
  const std::string written = kestro::schema::JsonText(schema.ToJson());
  Schema again;
  try {
    again = kestro::schema::ParseSchemaText(written, "again.json");
  } catch (const SchemaError&) {
    Check(false, "a schema's own JSON is refused");
  }
  Check(kestro::schema::JsonText(again.ToJson()) == written, "a schema reads back differently");
}

void FuzzEscapes(const std::string& bytes) {
  Check(!kestro::schema::HasControlBytes(kestro::schema::EscapeControlBytes(bytes)),
        "a control byte left in text output");
  const nlohmann::ordered_json doc = {{"value", bytes}};
  const std::string json = kestro::schema::JsonText(doc);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(kestro::schema::JsonEscapesToPlaceholders(json));
  } catch (const nlohmann::json::exception&) {
    Check(false, "JSON output that does not parse");
  }
  Check(kestro::schema::PlaceholdersToBytes(parsed.at("value").get<std::string>()) == bytes,
        "bytes that do not come back from JSON output");
}

// Seeds made by the tool's own writers: rows as dump writes them, schemas as create stores them.
void WriteSeeds(const std::string& dir) {
  const auto write = [&](const std::string& name, uint8_t mode, uint8_t options,
                         const std::string& text) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << static_cast<char>(mode) << static_cast<char>(options) << text;
  };
  const std::vector<std::vector<std::string>> rows = {
      {"ROME", "IT", "17", "-4", "00ff"},
      {"SMITH, J", "a \"b\"", "4294967295", "9", ""},
      {"\xef\xbb\xbfx\ny", "", "", "", "0a0b0c0d"}};
  std::string csv = "name,city,n,delta,tag,extra\n";
  std::string tsv = "# a comment\nname\tcity\tn\n";
  std::string jsonl;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) csv += (i ? "," : "") + kestro::schema::CsvCell(r[i]);
    csv += ",ignored\n";
    tsv += r[0].substr(0, 4) + "\t" + r[1] + "\t" + r[2] + "\n";
    nlohmann::ordered_json object = {{"name", r[0]}, {"city", r[1]}, {"tag", r[4]}};
    if (!r[2].empty()) object["n"] = std::stoll(r[2]);
    jsonl += kestro::schema::JsonText(object) + "\n";
  }
  csv += "short,row\n\"unclosed,quote\nname,x\n";
  jsonl += "{\"name\": \"z\\udcff\\udc80\", \"delta\": -1}\n# comment\n{\"name\": 3}\n";
  write("csv", 0, 0, csv);
  write("tsv", 0, 1 | 4, tsv);
  write("jsonl", 1, 4, jsonl);
  write("schema", 2, 0, kestro::schema::JsonText(RowSchema().ToJson(), 2));
  write("schema-source", 2, 0, kSchemaText);
  static const char kOdd[] = "a\0b\n\x80\xff\xf4\x8f\xbe\x80 \xc3\xa9";
  write("escapes", 3, 0, std::string(kOdd, sizeof kOdd - 1));
}

}  // namespace

// With KESTRO_FUZZ_SEEDS=DIR in the environment the target writes its seed corpus into DIR and
// ends (scripts/fuzz does this before a run).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = std::getenv("KESTRO_FUZZ_SEEDS")) {
    WriteSeeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 4) {
    case 0:
      FuzzRows(InputFormat::Csv, data[1], text);
      break;
    case 1:
      FuzzRows(InputFormat::JsonLines, data[1], text);
      break;
    case 2:
      FuzzSchema(text);
      break;
    default:
      FuzzEscapes(text);
  }
  return 0;
}
