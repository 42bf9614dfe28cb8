// Output formats.
#include "kestro/schema/writer.hpp"

#include "kestro/schema/escapes.hpp"
#include "kestro/schema/fields.hpp"
#include "kestro/schema/keys.hpp"

namespace kestro::schema {

namespace {

// A value in text output: as it is when it is plain, else quoted with its control bytes, quotes
// and backslashes escaped.
std::string Quoted(const std::string& text) {
  // Empty text is quoted too, so that a field shows as name="". Spaces and equals signs force
  // quotes because RecordText joins name=value pairs with spaces.
  if (!text.empty() && text.find_first_of(" \"=\\") == std::string::npos && !HasControlBytes(text))
    return text;
  return "\"" + EscapeControlBytes(text) + "\"";
}

// A copy of a JSON value whose strings that are not UTF-8 carry placeholders for their bytes.
nlohmann::ordered_json WithPlaceholders(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Text that is already UTF-8 is copied as it is; other text has to change because dump()
    // throws on it.
    return IsValidUtf8(text) ? value : nlohmann::ordered_json(BytesToPlaceholders(text));
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(WithPlaceholders(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& item : value.items())
      out[BytesToPlaceholders(item.key())] = WithPlaceholders(item.value());
    return out;
  }
  return value;
}

// Walks the value recursively and stops at the first bad string. Member names count as well, since
// dump() throws on those too.
bool AllStringsValid(const nlohmann::ordered_json& value) {
  if (value.is_string()) return IsValidUtf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      if (!IsValidUtf8(item.key()) || !AllStringsValid(item.value())) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!AllStringsValid(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::string JsonText(const nlohmann::ordered_json& value, int indent) {
  if (AllStringsValid(value)) return value.dump(indent);
  // The order of the steps matters. Placeholders go in before dump(), which would throw on the raw
  // bytes, and they are turned into escapes after it, because dump() would escape the backslashes
  // of an escape once more.
  return PlaceholdersToJsonEscapes(WithPlaceholders(value).dump(indent));
}

std::string CsvCell(const std::string& text, char delimiter) {
  // The empty() test also guards front() and back(), which are undefined on an empty string.
  const bool plain = text.find_first_of("\"\r\n") == std::string::npos &&
                     text.find(delimiter) == std::string::npos &&
                     (text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    // Doubles a quote inside the cell: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// `length` matters just for the hex form without a schema. With one, the field offsets decide what
// is read, so `bytes` must hold the schema's full record length.
nlohmann::ordered_json RecordJson(const std::optional<Schema>& schema, const uint8_t* bytes,
                                  int32_t length) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (!schema) {
    fields["bytes"] = ToHex(bytes, static_cast<size_t>(length));
    return fields;
  }
  for (const Field& field : schema->fields) fields[field.name] = FieldJson(field, bytes);
  return fields;
}

std::string RecordText(const std::optional<Schema>& schema, const uint8_t* bytes, int32_t length) {
  std::string out;
  if (!schema) {
    for (int32_t i = 0; i < length; ++i) {
      // Bytes outside printable ASCII show as a dot, so that one character stands for one byte and
      // positions match offsets.
      out.push_back(bytes[i] >= 32 && bytes[i] < 127 ? static_cast<char>(bytes[i]) : '.');
    }
    return out;
  }
  for (const Field& field : schema->fields) {
    if (!out.empty()) out += ' ';
    out += field.name + "=" + Quoted(FieldText(field, bytes));
  }
  return out;
}

RecordPrinter::RecordPrinter(std::ostream& out, OutputFormat format,
                             const std::optional<Schema>& schema, int keyNumber, bool showFree)
    : out_(out), format_(format), schema_(schema), keyNumber_(keyNumber), showFree_(showFree) {}

// Writes titles for CSV and TSV and nothing for other formats. The columns must keep the order and
// conditions of DelimitedLine, or titles and cells drift apart.
void RecordPrinter::Header() {
  if (format_ != OutputFormat::Csv && format_ != OutputFormat::Tsv) return;
  const char d = Delimiter();
  std::string line;
  if (!loadable_) {
    // DelimitedLine goes by the entry it gets, not by the key number, so the columns line up if
    // Print gets an entry exactly when the key number is above 0.
    if (keyNumber_ > 0) line += std::string("rank") + d + "key" + d;
    line += "record";
    if (showFree_) line += std::string(1, d) + "free";
    // Separates the leading columns from the data: with a comma and both options on, the line so
    // far is rank,key,record,free, and the field names follow.
    line += d;
  }
  if (schema_) {
    for (size_t i = 0; i < schema_->fields.size(); ++i)
      line += (i ? std::string(1, d) : "") + CsvCell(schema_->fields[i].name, d);
  } else {
    line += "bytes";
  }
  out_ << line << '\n';
}

std::string RecordPrinter::TextLine(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                                    const EntryColumns* entry) const {
  std::string line;
  if (entry != nullptr) {
    line += "rank " + std::to_string(entry->rank) + "  key " +
            Quoted(KeyText(schema_, keyNumber_, entry->key)) + "  ";
  }
  line += "record " + std::to_string(n) + (isFree ? " (free)" : "") + ": ";
  // The hex format bypasses the schema for the record's bytes, but the key above still goes
  // through KeyText and is decoded with it.
  line += format_ == OutputFormat::Hex ? ToHex(bytes, static_cast<size_t>(length))
                                       : RecordText(schema_, bytes, length);
  return line;
}

std::string RecordPrinter::DelimitedLine(int32_t n, const uint8_t* bytes, int32_t length,
                                         bool isFree, const EntryColumns* entry) const {
  const char d = Delimiter();
  std::string line;
  if (!loadable_) {
    if (entry != nullptr) {
      line += std::to_string(entry->rank) + d +
              CsvCell(KeyText(schema_, keyNumber_, entry->key), d) + d;
    }
    line += std::to_string(n);
    if (showFree_) line += std::string(1, d) + (isFree ? "1" : "0");
    line += d;
  }
  if (schema_) {
    for (size_t i = 0; i < schema_->fields.size(); ++i)
      line += (i ? std::string(1, d) : "") + CsvCell(FieldText(schema_->fields[i], bytes), d);
  } else {
    line += ToHex(bytes, static_cast<size_t>(length));
  }
  // Arises in loadable output when the one field is empty; with two empty fields the delimiter
  // already fills the line.
  if (line.empty()) line = "\"\"";  // one empty cell: an empty line would be skipped as blank
  return line;
}

std::string RecordPrinter::JsonLine(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                                    const EntryColumns* entry) const {
  // Here the fields make up the whole line. Below they are nested under "fields", so a field named
  // "record" or "key" cannot clash with the members around it.
  if (loadable_) return JsonText(RecordJson(schema_, bytes, length));
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (entry != nullptr) {
    object["rank"] = entry->rank;
    object["key"] = KeyJson(schema_, keyNumber_, entry->key);
  }
  object["record"] = n;
  if (showFree_) object["free"] = isFree;
  object["fields"] = RecordJson(schema_, bytes, length);
  return JsonText(object);
}

// `entry` may be null; rank and key are then left out of the line. Text and hex share a path
// because TextLine itself picks between the two.
void RecordPrinter::Print(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                          const EntryColumns* entry) {
  switch (format_) {
    case OutputFormat::Text:
    case OutputFormat::Hex:
      out_ << TextLine(n, bytes, length, isFree, entry) << '\n';
      return;
    case OutputFormat::Csv:
    case OutputFormat::Tsv:
      out_ << DelimitedLine(n, bytes, length, isFree, entry) << '\n';
      return;
    case OutputFormat::Json:
      out_ << JsonLine(n, bytes, length, isFree, entry) << '\n';
      return;
  }
}

}  // namespace kestro::schema
