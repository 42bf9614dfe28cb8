// kestro/schema/keys.hpp: keys built from a record's fields so that byte order is the order
// people expect. Integers go big-endian (signed ones with the sign bit flipped), text parts of a
// composite key keep their full width (padding included) except the last, which is trimmed, and
// a key may fold text to upper case. Also keys given as text, and keys shown back to people.
// Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_KEYS_HPP
#define KESTRO_SCHEMA_KEYS_HPP

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestro/schema/document.hpp"

namespace kestro::schema {

// The key `key` of a record image.
std::string KeyFromRecord(const Schema& schema, const KeyDef& key, const uint8_t* record);

// A key given as text. With a schema the parts of a composite key are separated by commas
// ("ROME,SMITH"); fewer parts than the key has give a prefix (partial is then set). Without a
// schema the value is the key's bytes as text, or in hex with asHex. Values longer than the key
// are cut as the library cuts keys: a text part to its field, a raw value to 50 bytes (the
// caller cuts the result to the index's key length); cut is then set. A value that does not fit
// its part is refused with an InputError ("key value: ...").
std::string KeyFromValue(const std::optional<Schema>& schema, int keyNumber,
                         const std::string& value, bool asHex, bool* partial, bool* cut = nullptr);

// A stored key for people: its parts decoded and joined with commas, or, without a schema, the
// bytes as text when they are printable and in hex ("0x...") otherwise.
std::string KeyText(const std::optional<Schema>& schema, int keyNumber, const std::string& key);
nlohmann::ordered_json KeyJson(const std::optional<Schema>& schema, int keyNumber,
                               const std::string& key);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_KEYS_HPP
