// Building, parsing and showing keys.
#include "kestro/schema/keys.hpp"

#include <algorithm>
#include <cstring>

#include <vector>

#include "kestro/schema/fields.hpp"

namespace kestro::schema {

namespace {

// An integer field as key bytes: big-endian, so that byte order is numeric order.
std::string OrderedInteger(uint64_t stored, int length, bool isSigned) {
  if (isSigned) stored ^= uint64_t{1} << (length * 8 - 1);
  std::string out(static_cast<size_t>(length), '\0');
  for (int i = 0; i < length; ++i) out[length - 1 - i] = static_cast<char>(stored >> (8 * i));
  return out;
}

uint64_t FromOrderedInteger(const std::string& bytes, bool isSigned) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  if (isSigned) v ^= uint64_t{1} << (bytes.size() * 8 - 1);
  return v;
}

// ASCII letters only, whatever the process's locale: a key folded by the tool and by any other client
// (a Python process runs under the user's locale) must come out the same bytes.
void FoldUpper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// One part of a key from the field's bytes in a record; `last` trims text.
std::string KeyPart(const Field& field, const KeyDef& key, const uint8_t* bytes, bool last) {
  switch (field.type) {
    case FieldType::Uint:
      return OrderedInteger(LoadUnsigned(bytes, field.length), field.length, false);
    case FieldType::Int:
      return OrderedInteger(LoadUnsigned(bytes, field.length), field.length, true);
    case FieldType::Bytes:
      return std::string(reinterpret_cast<const char*>(bytes), field.length);
    case FieldType::Text: {
      std::string text = last ? TrimPadding(bytes, field.length)
                              : std::string(reinterpret_cast<const char*>(bytes), field.length);
      if (key.foldUpper) FoldUpper(text);
      return text;
    }
  }
  return {};
}

std::vector<std::string> SplitParts(const std::string& value, size_t parts) {
  std::vector<std::string> out;
  if (parts <= 1) return {value};
  size_t start = 0;
  while (out.size() + 1 < parts) {
    const size_t comma = value.find(',', start);
    if (comma == std::string::npos) break;
    out.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(value.substr(start));  // the last part keeps any further commas
  return out;
}

bool Printable(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](unsigned char c) { return c >= 32 && c < 127; });
}

}  // namespace

std::string KeyFromRecord(const Schema& schema, const KeyDef& key, const uint8_t* record) {
  std::string out;
  for (size_t i = 0; i < key.parts.size(); ++i) {
    const Field& field = schema.fields[key.parts[i]];
    out += KeyPart(field, key, record + field.offset, i + 1 == key.parts.size());
  }
  return out;
}

std::string KeyFromValue(const std::optional<Schema>& schema, int keyNumber,
                         const std::string& value, bool asHex, bool* partial, bool* cut) {
  if (partial != nullptr) *partial = false;
  if (cut != nullptr) *cut = false;
  if (asHex || !schema) {
    std::string key = value;
    if (asHex) {
      try {
        key = FromHex(value);
      } catch (const InputError& e) {
        throw InputError(std::string("key value: ") + e.what());
      }
    }
    if (cut != nullptr) *cut = key.size() > 50;
    return key.substr(0, 50);  // the library cuts a key to 50 bytes, then to the key's length
  }
  const KeyDef& key = schema->keys.at(keyNumber - 1);
  const std::vector<std::string> parts = SplitParts(value, key.parts.size());
  if (partial != nullptr) *partial = parts.size() < key.parts.size();
  std::string out;
  std::vector<uint8_t> scratch(static_cast<size_t>(schema->recordLength), 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    const Field& field = schema->fields[key.parts[i]];
    // Text longer than its field is cut to the field, as the library cuts a key to its length.
    std::string part = parts[i];
    const size_t room =
        static_cast<size_t>(field.length) * (field.type == FieldType::Bytes ? 2 : 1);
    if ((field.type == FieldType::Text || field.type == FieldType::Bytes) && part.size() > room) {
      part.resize(room);
      if (cut != nullptr) *cut = true;
    }
    try {
      EncodeFieldText(field, part, scratch.data());
    } catch (const InputError& e) {
      throw InputError(std::string("key value: ") + e.what());
    }
    // The last part given is trimmed like the last part of a stored key, so that it also
    // serves as a prefix of the longer stored keys.
    out += KeyPart(field, key, scratch.data() + field.offset, i + 1 == parts.size());
  }
  return out;
}

std::string KeyText(const std::optional<Schema>& schema, int keyNumber, const std::string& key) {
  if (!schema || keyNumber < 1 || keyNumber > static_cast<int>(schema->keys.size())) {
    return Printable(key) ? key : "0x" + ToHex(key);
  }
  const nlohmann::ordered_json parts = KeyJson(schema, keyNumber, key);
  std::string out;
  for (const auto& item : parts.items()) {
    if (!out.empty()) out += ",";
    out += item.value().is_string() ? item.value().get<std::string>() : item.value().dump();
  }
  return out;
}

nlohmann::ordered_json KeyJson(const std::optional<Schema>& schema, int keyNumber,
                               const std::string& key) {
  if (!schema || keyNumber < 1 || keyNumber > static_cast<int>(schema->keys.size())) {
    return Printable(key) ? nlohmann::ordered_json(key) : nlohmann::ordered_json("0x" + ToHex(key));
  }
  const KeyDef& def = schema->keys[keyNumber - 1];
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  size_t at = 0;
  for (size_t i = 0; i < def.parts.size() && at < key.size(); ++i) {
    const Field& field = schema->fields[def.parts[i]];
    const bool last = i + 1 == def.parts.size();
    const std::string bytes =
        key.substr(at, last && field.type == FieldType::Text ? std::string::npos
                                                             : static_cast<size_t>(field.length));
    at += bytes.size();
    switch (field.type) {
      case FieldType::Uint:
      case FieldType::Int:
        if (bytes.size() == static_cast<size_t>(field.length)) {
          const uint64_t v = FromOrderedInteger(bytes, field.type == FieldType::Int);
          if (field.type == FieldType::Int) {
            uint8_t le[8];
            for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(v >> (8 * b));
            out[field.name] = LoadSigned(le, field.length);
          } else {
            out[field.name] = v;
          }
        } else {
          out[field.name] = "0x" + ToHex(bytes);
        }
        break;
      case FieldType::Bytes:
        out[field.name] = ToHex(bytes);
        break;
      case FieldType::Text:
        out[field.name] = TrimPadding(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        break;
    }
  }
  return out;
}

}  // namespace kestro::schema
