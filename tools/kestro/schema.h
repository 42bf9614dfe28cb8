// The schema: a small JSON file naming the fields of a record (offset, length, type) and building
// each key from fields. Stored beside the files as NAME.json by create --schema.
//
//   {"recordLength": 64,
//    "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
//               {"name": "name", "offset": 4, "length": 24, "type": "text"}, ...],
//    "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
//             {"name": "name", "parts": ["name"], "duplicates": true, "fold": "upper"}]}
//
// Types: text (padded with NUL bytes, or spaces with "pad": "space"), uint and int (little-endian,
// 1, 2, 4 or 8 bytes), bytes (shown and given as hex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace kestro_cli {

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
  std::vector<KeyDeclaration> Declarations() const;
  nlohmann::ordered_json ToJson() const;
};

// Parses and checks a schema; a schema that does not fit is refused with a usage error that says
// why ("key \"city_name\" is 54 bytes long; a key holds 1..50").
Schema ParseSchema(const nlohmann::json& document, const std::string& source);
Schema LoadSchemaFile(const std::string& file);
Schema ParseSchemaText(const std::string& text, const std::string& source);

// The schema a command works with: --schema when given, else NAME.json beside the files when it
// exists, else none.
std::optional<Schema> FindSchema(const FilePath& path, const std::string& option);

// Problems of a schema against the files it is used with (record length, key count, each key's
// length and duplicates flag); empty when it fits.
std::vector<std::string> SchemaMismatches(const Schema& schema, const Store& store);

// Resolves a --key argument: a key number 1..count, or a key name of the schema.
int ResolveKey(const std::string& argument, const std::optional<Schema>& schema, int keyCount);

const char* TypeName(FieldType type);

}  // namespace kestro_cli
