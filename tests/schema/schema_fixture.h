// What the schema layer's tests share: a schema with every field type and a composite key, and
// record images built field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestro/schema.hpp"

namespace schema_test {

// id uint 4 | name text 12 (NUL padded) | city text 8 (space padded) | delta int 2 | tag bytes 3
inline constexpr const char* kPeople = R"({"recordLength": 32,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 12, "type": "text"},
             {"name": "city", "offset": 16, "length": 8, "type": "text", "pad": "space"},
             {"name": "delta", "offset": 24, "length": 2, "type": "int"},
             {"name": "tag", "offset": 26, "length": 3, "type": "bytes"}],
  "keys": [{"name": "id", "parts": ["id"]},
           {"name": "city_name", "parts": ["city", "name"], "duplicates": true, "fold": "upper"},
           {"name": "delta", "parts": ["delta"], "duplicates": true}]})";

inline const kestro::schema::Schema& People() {
  static const kestro::schema::Schema schema = kestro::schema::ParseSchemaText(kPeople, "people");
  return schema;
}

inline const kestro::schema::Field& FieldNamed(const std::string& name) {
  return People().fields.at(static_cast<size_t>(People().FieldIndex(name)));
}

// A record of People() with the given fields set from text.
inline std::vector<uint8_t> PersonRecord(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<uint8_t> record = kestro::schema::EmptyRecord(People());
  for (const auto& [name, value] : set)
    kestro::schema::EncodeFieldText(FieldNamed(name), value, record.data());
  return record;
}

inline std::string Bytes(const std::vector<uint8_t>& v, size_t from, size_t length) {
  return std::string(reinterpret_cast<const char*>(v.data() + from), length);
}

}  // namespace schema_test
