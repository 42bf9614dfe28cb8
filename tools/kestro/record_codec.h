// Fields of a record: decoding them for output and encoding input values into a record image.
// Integers are little-endian in the record; text is padded to the field's width.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "schema.h"

namespace kestro_cli {

// A value that does not fit its field; the message says why ("name: 30 bytes, the field holds 24").
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a field: text without its padding, integers in decimal, bytes in hex.
std::string FieldText(const Field& field, const uint8_t* record);
nlohmann::ordered_json FieldJson(const Field& field, const uint8_t* record);

// Stores a value into the field; text that is longer than the field, numbers out of range and
// malformed hex are refused with an InputError.
void EncodeFieldText(const Field& field, const std::string& value, uint8_t* record);
void EncodeFieldJson(const Field& field, const nlohmann::json& value, uint8_t* record);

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

}  // namespace kestro_cli
