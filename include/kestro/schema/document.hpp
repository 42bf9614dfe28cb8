// kestro/schema/document.hpp: the schema, a small JSON document naming the fields of a record
// (offset, length, type) and building each key from fields; the tool keeps it beside the files as
// NAME.json. Part of the schema layer; include "kestro/schema.hpp".
//
//   {"recordLength": 64,
//    "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
//               {"name": "name", "offset": 4, "length": 24, "type": "text"}, ...],
//    "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
//             {"name": "name", "parts": ["name"], "duplicates": true, "fold": "upper"}]}
//
// Types: text (padded with NUL bytes, or spaces with "pad": "space"), uint and int (little-endian,
// 1, 2, 4 or 8 bytes), bytes (shown and given as hex).
#ifndef KESTRO_SCHEMA_DOCUMENT_HPP
#define KESTRO_SCHEMA_DOCUMENT_HPP

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestro/values.hpp"

namespace kestro::schema {

// A schema or an input that cannot be used as a whole: the message says why and names its
// source ("schema people.json: key \"city_name\" is 54 bytes long; a key holds 1..50 bytes").
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not fit its field; the message says why ("name: 30 bytes, the field holds 24").
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FieldType { Text, Uint, Int, Bytes };

struct Field {
  std::string name;
  int offset = 0;
  int length = 0;
  FieldType type = FieldType::Text;
  char pad = '\0';  // text only
};

struct KeyDef {
  std::string name;
  std::vector<int> parts;  // indexes into Schema::fields
  bool duplicates = false;
  bool foldUpper = false;
  int length = 0;  // sum of the parts' lengths, 1..50
};

struct Schema {
  int recordLength = 0;
  std::vector<Field> fields;
  std::vector<KeyDef> keys;

  int FieldIndex(const std::string& name) const;  // -1 when absent
  int KeyIndex(const std::string& name) const;    // -1 when absent
  // Each key's length and duplicates flag, as a file block is declared with them.
  std::vector<KeySpec> Declarations() const;
  nlohmann::ordered_json ToJson() const;
};

// Parses and checks a schema; one that does not fit is refused with a SchemaError that says why.
Schema ParseSchema(const nlohmann::json& document, const std::string& source);
Schema ParseSchemaText(const std::string& text, const std::string& source);
// A JSON parser's message for people: without the parser's own tag
// ("[json.exception.parse_error.101] parse error at line 1, ..." becomes "parse error at ...").
std::string JsonErrorText(const std::exception& e);
Schema LoadSchemaFile(const std::string& file);

// Problems of a schema against the files it is used with (record length, key count, each key's
// length and duplicates flag); empty when it fits.
std::vector<std::string> SchemaMismatches(const Schema& schema, int32_t recordLength,
                                          const std::vector<KeySpec>& keys);

const char* TypeName(FieldType type);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_DOCUMENT_HPP
