// Field encoding and decoding.
#include "kestro/schema/fields.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kestro/schema/escapes.hpp"

namespace kestro::schema {

// Converts between a field's bytes in a record and its text or JSON form. Integers are stored
// little-endian, and text is parsed and range-checked before StoreUnsigned writes it.
// EncodeFieldJson hands its values to EncodeFieldText as text, so both input forms meet the same
// checks. The record is indexed by field offset and length without bounds checks, so it must hold
// the schema's full record length.
uint64_t LoadUnsigned(const uint8_t* p, int length) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant: bytes 34 12 give 0x12, then 0x1234.
  for (int i = length - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int64_t LoadSigned(const uint8_t* p, int length) {
  const uint64_t v = LoadUnsigned(p, length);
  if (length == 8) return static_cast<int64_t>(v);
  const uint64_t sign = uint64_t{1} << (length * 8 - 1);
  // Extends the sign by subtraction: the single byte FE loads as 254, has bit 128 set, and becomes
  // 254 - 256 = -2.
  return (v & sign) ? static_cast<int64_t>(v) - static_cast<int64_t>(sign << 1)
                    : static_cast<int64_t>(v);
}

namespace {

// Drops whatever lies above `length` bytes, so callers check the range beforehand. A negative
// number arrives as two's complement: -2 in 2 bytes is stored as FE FF.
void StoreUnsigned(uint8_t* p, int length, uint64_t v) {
  for (int i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool AllDigits(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

uint64_t ParseUnsigned(const std::string& text, int length) {
  // strtoull would also take leading blanks and a minus sign, and would wrap "-1" to a huge
  // number; checking the digits first rules that out.
  if (!AllDigits(text, 0)) throw InputError("\"" + text + "\" is not an unsigned integer");
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good value.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // For 2 bytes the limit is 65535. Eight bytes need their own branch because shifting a 64-bit
  // value by 64 is undefined.
  const uint64_t max =
      length == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * length)) - 1;
  if (errno == ERANGE || v > max) {
    throw InputError(text + " does not fit " + std::to_string(length) + " bytes (0.." +
                     std::to_string(max) + ")");
  }
  return v;
}

int64_t ParseSigned(const std::string& text, int length) {
  if (!AllDigits(text, (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0)) {
    throw InputError("\"" + text + "\" is not an integer");
  }
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  const int64_t max =
      length == 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * length - 1)) - 1;
  // Written this way to avoid overflow: for 1 byte, max is 127 and min is -127 - 1 = -128.
  const int64_t min = -max - 1;
  if (errno == ERANGE || v > max || v < min) {
    throw InputError(text + " does not fit " + std::to_string(length) + " bytes (" +
                     std::to_string(min) + ".." + std::to_string(max) + ")");
  }
  return v;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string FromHex(const std::string& hex) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw InputError("\"" + hex + "\" is not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw InputError("\"" + hex + "\" has an odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Drops trailing NULs and spaces alike, whatever pad the field declares, whereas FieldText strips
// the field's own pad and nothing else.
std::string TrimPadding(const uint8_t* bytes, size_t length) {
  while (length > 0 && (bytes[length - 1] == 0 || bytes[length - 1] == ' ')) --length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

int UncarriedByte(const Schema& schema, const uint8_t* record) {
  std::vector<bool> covered(static_cast<size_t>(std::max(schema.recordLength, 0)), false);
  for (const Field& field : schema.fields) {
    // Relies on fields lying inside the record, as ParseField ensures; otherwise this would write
    // outside the vector.
    for (int i = 0; i < field.length; ++i) covered[static_cast<size_t>(field.offset + i)] = true;
  }
  for (size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i] && record[i] != 0) return static_cast<int>(i);
  }
  return -1;
}

std::string FieldText(const Field& field, const uint8_t* record) {
  const uint8_t* p = record + field.offset;
  switch (field.type) {
    case FieldType::Text: {
      // Only the field's own padding: a NUL-padded field that holds " " shows the space, and a
      // value stored back pads to the same bytes.
      size_t length = static_cast<size_t>(field.length);
      while (length > 0 && p[length - 1] == static_cast<uint8_t>(field.pad)) --length;
      return std::string(reinterpret_cast<const char*>(p), length);
    }
    case FieldType::Uint:
      return std::to_string(LoadUnsigned(p, field.length));
    case FieldType::Int:
      return std::to_string(LoadSigned(p, field.length));
    case FieldType::Bytes:
      return ToHex(p, field.length);
  }
  return {};
}

nlohmann::ordered_json FieldJson(const Field& field, const uint8_t* record) {
  const uint8_t* p = record + field.offset;
  switch (field.type) {
    case FieldType::Uint:
      return LoadUnsigned(p, field.length);
    case FieldType::Int:
      return LoadSigned(p, field.length);
    default:
      return FieldText(field, record);
  }
}

// Fills the whole field, padding included, so nothing of an old value remains. Each branch checks
// the value before its first write, so a refused value leaves the record as it was. Parser errors
// are rethrown with the field name in front.
void EncodeFieldText(const Field& field, const std::string& value, uint8_t* record) {
  uint8_t* p = record + field.offset;
  switch (field.type) {
    case FieldType::Text:
      if (value.size() > static_cast<size_t>(field.length)) {
        throw InputError(field.name + ": " + std::to_string(value.size()) +
                         " bytes, the field holds " + std::to_string(field.length));
      }
      std::memset(p, field.pad, field.length);
      std::memcpy(p, value.data(), value.size());
      return;
    case FieldType::Uint:
      try {
        StoreUnsigned(p, field.length, value.empty() ? 0 : ParseUnsigned(value, field.length));
      } catch (const InputError& e) {
        throw InputError(field.name + ": " + e.what());
      }
      return;
    case FieldType::Int:
      try {
        StoreUnsigned(p, field.length,
                      static_cast<uint64_t>(value.empty() ? 0 : ParseSigned(value, field.length)));
      } catch (const InputError& e) {
        throw InputError(field.name + ": " + e.what());
      }
      return;
    case FieldType::Bytes: {
      std::string bytes;
      try {
        bytes = FromHex(value);
      } catch (const InputError& e) {
        throw InputError(field.name + ": " + e.what());
      }
      if (bytes.size() > static_cast<size_t>(field.length)) {
        throw InputError(field.name + ": " + std::to_string(bytes.size()) +
                         " bytes, the field holds " + std::to_string(field.length));
      }
      // A shorter value sits at the start and the rest is zeroed: "ab" in a 3-byte field gives AB
      // 00 00.
      std::memset(p, 0, field.length);
      std::memcpy(p, bytes.data(), bytes.size());
      return;
    }
  }
}

// Gives text fields their pad and leaves everything else zero. Bytes outside the fields are
// therefore 0 as well, which UncarriedByte does not report.
std::vector<uint8_t> EmptyRecord(const Schema& schema) {
  std::vector<uint8_t> record(static_cast<size_t>(schema.recordLength), 0);
  for (const Field& field : schema.fields) {
    if (field.type == FieldType::Text)
      std::memset(record.data() + field.offset, field.pad, field.length);
  }
  return record;
}

void EncodeFieldJson(const Field& field, const nlohmann::json& value, uint8_t* record) {
  if (value.is_string()) {
    EncodeFieldText(field, PlaceholdersToBytes(value.get<std::string>()), record);
  } else if (value.is_number_integer() &&
             (field.type == FieldType::Uint || field.type == FieldType::Int)) {
    // dump() gives decimal digits, so a number gets the same range check as text: 70000 for a
    // 2-byte unsigned field is refused against 0..65535. Fractions fall to the last branch.
    EncodeFieldText(field, value.dump(), record);
  } else if (value.is_null()) {
    // Null clears the field: 0 for integers, padding for text, zero bytes for bytes.
    EncodeFieldText(field, "", record);
  } else {
    throw InputError(field.name + ": " + value.dump() + " is not a value for a " +
                     TypeName(field.type) + " field");
  }
}

}  // namespace kestro::schema
