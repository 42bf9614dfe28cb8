// kestro/schema/fields.hpp: the fields of a record image: decoding them for people and encoding
// given values into them. Integers are little-endian in the record; text is padded to the
// field's width. Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_FIELDS_HPP
#define KESTRO_SCHEMA_FIELDS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestro/schema/document.hpp"

namespace kestro::schema {

// The text of a field: text without its padding (the field's pad byte at its end), integers in
// decimal, bytes in hex. Stored back with EncodeFieldText, it gives the same bytes.
std::string FieldText(const Field& field, const uint8_t* record);
nlohmann::ordered_json FieldJson(const Field& field, const uint8_t* record);

// Stores a value into the field; text that is longer than the field, numbers out of range and
// malformed hex are refused with an InputError.
void EncodeFieldText(const Field& field, const std::string& value, uint8_t* record);
void EncodeFieldJson(const Field& field, const nlohmann::json& value, uint8_t* record);

// The offset of the first byte of the record that no field covers and that is not 0, as a record
// made from its fields' values has it; -1 when the fields carry the whole record.
int UncarriedByte(const Schema& schema, const uint8_t* record);

// A record image of the schema's length with every field empty (text fields padded).
std::vector<uint8_t> EmptyRecord(const Schema& schema);

// Integers of a field as stored (little-endian), and the parsed form of a decimal value.
uint64_t LoadUnsigned(const uint8_t* p, int length);
int64_t LoadSigned(const uint8_t* p, int length);
uint64_t ParseUnsigned(const std::string& text, int length);
int64_t ParseSigned(const std::string& text, int length);

std::string ToHex(const uint8_t* bytes, size_t length);
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);  // throws InputError

// Text without its trailing NUL bytes and spaces.
std::string TrimPadding(const uint8_t* bytes, size_t length);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_FIELDS_HPP
