// Key encoding: the bytes of a key built from a record's fields so that byte order is the
// order people expect. Integers go big-endian (signed ones with the sign bit flipped), text
// parts of a composite key keep their full width (padding included) except the last, which is
// trimmed, and a key may fold text to upper case. Also keys given on the command line, and
// keys shown back to people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "schema.h"

namespace kestro_cli {

// The key `key` (0-based in schema.keys) of a record image.
std::string KeyFromRecord(const Schema& schema, const KeyDef& key, const uint8_t* record);

// A key given on the command line. With a schema the parts of a composite key are separated by
// commas ("ROME,SMITH"); fewer parts than the key has give a prefix (partial is then set). Without
// a schema the value is the key's bytes as text, or in hex with asHex. Values longer than the key
// are cut as the library cuts keys: a text part to its field, a raw value to 50 bytes (and the
// caller cuts the result to the index's key length, see KeyLookup::KeyOf); cut is then set.
std::string KeyFromValue(const std::optional<Schema>& schema, int keyNumber,
                         const std::string& value, bool asHex, bool* partial, bool* cut = nullptr);

// A stored key for people: its parts decoded and joined with commas, or, without a schema, the
// bytes as text when they are printable and in hex ("0x...") otherwise.
std::string KeyText(const std::optional<Schema>& schema, int keyNumber, const std::string& key);
nlohmann::ordered_json KeyJson(const std::optional<Schema>& schema, int keyNumber,
                               const std::string& key);

// Entry order of an index: unsigned bytes, then length, then (with duplicates) the record number.
int CompareEntries(const std::string& a, int32_t refA, const std::string& b, int32_t refB,
                   bool useRefs);

// Between std::string and the library's 51-byte KeyString.
void ToKeyString(const std::string& key, unsigned char* target);
std::string FromKeyString(const unsigned char* source);

}  // namespace kestro_cli
