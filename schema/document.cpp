// Reading and checking schemas.
#include "kestro/schema/document.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace kestro::schema {

namespace {

using nlohmann::json;

// Turns a JSON description of a fixed-length record into a Schema, refusing it at the first rule
// it breaks. Control runs from LoadSchemaFile, which reads the file, through ParseSchemaText,
// which parses the JSON, to ParseSchema, which checks the members. Fields are parsed before keys,
// because a key names its parts and stores them as indexes into the field list. Refusals are
// thrown as SchemaError with the source in the text, while SchemaMismatches collects its findings
// and returns them.
[[noreturn]] void Refuse(const std::string& source, const std::string& why) {
  throw SchemaError("schema " + source + ": " + why);
}

// Catches misspelt optional members: without it, "pads" or "duplicate" would be ignored and the
// default used silently. Callers make sure first that the value is a JSON object.
void OnlyMembers(const json& object, std::initializer_list<const char*> allowed,
                 const std::string& source, const std::string& where) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || item.key() == name;
    if (!known) Refuse(source, where + " has an unknown member \"" + item.key() + "\"");
  }
}

// Zero passes here because an offset may be 0; callers that need at least 1 test that themselves.
int IntegerMember(const json& object, const char* member, const std::string& source,
                  const std::string& where) {
  if (!object.contains(member)) Refuse(source, where + " needs \"" + member + "\"");
  const json& value = object.at(member);
  if (!value.is_number_integer()) Refuse(source, where + ": \"" + member + "\" must be an integer");
  const int64_t n = value.get<int64_t>();
  // Checked on 64 bits, before the narrowing to int. An unsigned JSON number above the int64_t
  // range turns negative in the conversion and fails the lower bound. With this cap, offset +
  // length is at most 65534 and cannot overflow.
  if (n < 0 || n > 32767) Refuse(source, where + ": \"" + member + "\" must lie in 0..32767");
  return static_cast<int>(n);
}

std::string StringMember(const json& object, const char* member, const std::string& source,
                         const std::string& where) {
  if (!object.contains(member)) Refuse(source, where + " needs \"" + member + "\"");
  const json& value = object.at(member);
  if (!value.is_string()) Refuse(source, where + ": \"" + member + "\" must be a string");
  return value.get<std::string>();
}

// Matching is exact, so "Text" is refused. The names are those TypeName gives, which lets ToJson
// output be parsed again; a new type has to go into both.
FieldType ParseType(const std::string& text, const std::string& source, const std::string& where) {
  if (text == "text") return FieldType::Text;
  if (text == "uint") return FieldType::Uint;
  if (text == "int") return FieldType::Int;
  if (text == "bytes") return FieldType::Bytes;
  Refuse(source, where + ": type \"" + text + "\" is not one of text, uint, int, bytes");
}

Field ParseField(const json& object, int recordLength, const std::string& source, size_t i) {
  std::string where = "field " + std::to_string(i + 1);
  if (!object.is_object()) Refuse(source, where + " must be an object");
  OnlyMembers(object, {"name", "offset", "length", "type", "pad"}, source, where);
  Field field;
  field.name = StringMember(object, "name", source, where);
  if (field.name.empty()) Refuse(source, where + " has an empty name");
  where = "field \"" + field.name + "\"";
  field.offset = IntegerMember(object, "offset", source, where);
  field.length = IntegerMember(object, "length", source, where);
  field.type = ParseType(StringMember(object, "type", source, where), source, where);
  if (field.length < 1) Refuse(source, where + " must be at least 1 byte long");
  // The end is exclusive: offset 60 with length 4 ends at 64 and fits a record of 64 bytes, while
  // offset 61 gives 65 and is refused. The field codec reads and writes by offset and length
  // without checking again, so it relies on this.
  if (field.offset + field.length > recordLength) {
    Refuse(source, where + " ends at byte " + std::to_string(field.offset + field.length) +
                       ", past the record length " + std::to_string(recordLength));
  }
  // Lengths above 8 cannot work, as the codec gathers an integer in a uint64_t; 3, 5, 6 and 7 are
  // refused too.
  if ((field.type == FieldType::Uint || field.type == FieldType::Int) && field.length != 1 &&
      field.length != 2 && field.length != 4 && field.length != 8) {
    Refuse(source, where + ": an integer field is 1, 2, 4 or 8 bytes long");
  }
  // "nul" passes without an assignment and leaves the pad that Field starts with. On other types
  // the member is refused whatever valid string it holds.
  if (object.contains("pad")) {
    const std::string pad = StringMember(object, "pad", source, where);
    if (field.type != FieldType::Text) Refuse(source, where + ": only text fields take \"pad\"");
    if (pad == "space") {
      field.pad = ' ';
    } else if (pad != "nul") {
      Refuse(source, where + ": \"pad\" is \"nul\" or \"space\"");
    }
  }
  return field;
}

KeyDef ParseKey(const json& object, const Schema& schema, const std::string& source, size_t i) {
  std::string where = "key " + std::to_string(i + 1);
  if (!object.is_object()) Refuse(source, where + " must be an object");
  OnlyMembers(object, {"name", "parts", "duplicates", "fold"}, source, where);
  KeyDef key;
  key.name = StringMember(object, "name", source, where);
  if (key.name.empty()) Refuse(source, where + " has an empty name");
  where = "key \"" + key.name + "\"";
  // The order of the tests matters: at() throws the library's own exception for an absent member,
  // so contains() comes first.
  if (!object.contains("parts") || !object.at("parts").is_array() || object.at("parts").empty()) {
    Refuse(source, where + " needs \"parts\": a list of field names");
  }
  for (const json& part : object.at("parts")) {
    if (!part.is_string()) Refuse(source, where + ": every part is a field name");
    const int index = schema.FieldIndex(part.get<std::string>());
    if (index < 0) Refuse(source, where + ": no field named \"" + part.get<std::string>() + "\"");
    // The order of the list is the order in which KeyFromRecord joins the parts. Full field
    // lengths are added up, so parts of 20 and 4 bytes make a key of 24.
    key.parts.push_back(index);
    key.length += schema.fields[index].length;
  }
  if (object.contains("duplicates")) {
    if (!object.at("duplicates").is_boolean())
      Refuse(source, where + ": \"duplicates\" is true or false");
    key.duplicates = object.at("duplicates").get<bool>();
  }
  if (object.contains("fold")) {
    const std::string fold = StringMember(object, "fold", source, where);
    if (fold == "upper") {
      key.foldUpper = true;
    } else if (fold != "none") {
      Refuse(source, where + ": \"fold\" is \"upper\" or \"none\"");
    }
  }
  // Tested on the sum, after the loop: three parts of 20 bytes would each fit, but together they
  // make 60 and are refused.
  if (key.length < 1 || key.length > 50) {
    Refuse(source,
           where + " is " + std::to_string(key.length) + " bytes long; a key holds 1..50 bytes");
  }
  return key;
}

}  // namespace

const char* TypeName(FieldType type) {
  switch (type) {
    case FieldType::Text:
      return "text";
    case FieldType::Uint:
      return "uint";
    case FieldType::Int:
      return "int";
    case FieldType::Bytes:
      return "bytes";
  }
  return "?";
}

// Gives a 0-based position, or -1 for an unknown name. Key numbers, as in SchemaMismatches, start
// at 1.
int Schema::KeyIndex(const std::string& name) const {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int Schema::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<KeySpec> Schema::Declarations() const {
  std::vector<KeySpec> result;
  for (const KeyDef& key : keys) result.push_back({key.length, key.duplicates});
  return result;
}

nlohmann::ordered_json Schema::ToJson() const {
  using ojson = nlohmann::ordered_json;
  ojson fieldList = ojson::array();
  for (const Field& f : fields) {
    ojson item = {
        {"name", f.name}, {"offset", f.offset}, {"length", f.length}, {"type", TypeName(f.type)}};
    if (f.type == FieldType::Text && f.pad == ' ') item["pad"] = "space";
    fieldList.push_back(item);
  }
  ojson keyList = ojson::array();
  for (const KeyDef& k : keys) {
    ojson parts = ojson::array();
    // Turns indexes back into names. They must be valid for `fields`, as ParseKey leaves them,
    // because operator[] does not check.
    for (int p : k.parts) parts.push_back(fields[p].name);
    ojson item = {{"name", k.name}, {"parts", parts}, {"duplicates", k.duplicates}};
    if (k.foldUpper) item["fold"] = "upper";
    keyList.push_back(item);
  }
  return ojson{{"recordLength", recordLength}, {"fields", fieldList}, {"keys", keyList}};
}

// The checks follow their dependencies: the record length bounds the fields, and the fields
// resolve the keys. A Schema is returned only after all of them have passed.
Schema ParseSchema(const json& document, const std::string& source) {
  if (!document.is_object()) Refuse(source, "must be a JSON object");
  OnlyMembers(document, {"recordLength", "fields", "keys"}, source, "the schema");
  Schema schema;
  schema.recordLength = IntegerMember(document, "recordLength", source, "the schema");
  if (schema.recordLength < 1) Refuse(source, "\"recordLength\" must lie in 1..32767");
  if (!document.contains("fields") || !document.at("fields").is_array()) {
    Refuse(source, "needs \"fields\": a list of fields");
  }
  std::set<std::string> names;
  const json& fields = document.at("fields");
  for (size_t i = 0; i < fields.size(); ++i) {
    Field field = ParseField(fields[i], schema.recordLength, source, i);
    // `second` is false for a name already present. Names must be unique because FieldIndex stops
    // at the first match, and RecordJson uses them as member names, where a second one would
    // overwrite the first.
    if (!names.insert(field.name).second)
      Refuse(source, "two fields are named \"" + field.name + "\"");
    schema.fields.push_back(field);
  }
  if (document.contains("keys")) {
    const json& keys = document.at("keys");
    if (!keys.is_array()) Refuse(source, "\"keys\" must be a list of keys");
    if (keys.size() > 8)
      Refuse(source, "has " + std::to_string(keys.size()) + " keys; a file block holds at most 8");
    std::set<std::string> keyNames;
    for (size_t i = 0; i < keys.size(); ++i) {
      KeyDef key = ParseKey(keys[i], schema, source, i);
      if (!keyNames.insert(key.name).second)
        Refuse(source, "two keys are named \"" + key.name + "\"");
      schema.keys.push_back(key);
    }
  }
  return schema;
}

Schema LoadSchemaFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    throw SchemaError("schema " + file + ": cannot be read: " + std::strerror(errno));
  // On POSIX a directory can be opened for reading and fails only at the read, so it is told apart
  // here.
  if (S_ISDIR(st.st_mode))
    throw SchemaError("schema " + file + ": is a directory, not a schema file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SchemaError("schema " + file + ": cannot be read: " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw SchemaError("schema " + file + ": cannot be read: " + std::strerror(errno));
  return ParseSchemaText(text, file);
}

std::string JsonErrorText(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Turns the JSON library's parse exceptions into a SchemaError, so that callers have one type to
// catch. `source` is just a label for the messages.
Schema ParseSchemaText(const std::string& text, const std::string& source) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {  // bad syntax, or a number out of range
    Refuse(source, "not valid JSON: " + JsonErrorText(e));
  }
  return ParseSchema(document, source);
}

// An empty result means that the schema fits. Differences are gathered, not thrown, so that a
// caller can show them together.
std::vector<std::string> SchemaMismatches(const Schema& schema, int32_t recordLength,
                                          const std::vector<KeySpec>& keySpecs) {
  std::vector<std::string> problems;
  if (recordLength != schema.recordLength) {
    problems.push_back("the schema's record length is " + std::to_string(schema.recordLength) +
                       ", the data file's " + std::to_string(recordLength));
  }
  const int keys = static_cast<int>(keySpecs.size());
  if (static_cast<int>(schema.keys.size()) != keys) {
    problems.push_back("the schema has " + std::to_string(schema.keys.size()) +
                       " keys, the files " + std::to_string(keys));
  }
  // Compares the keys both sides have: with 3 in the schema and 2 in the files, keys 1 and 2 are
  // compared, and the count message above covers the third. k is the 1-based key number, hence k -
  // 1 in both lists.
  for (int k = 1; k <= std::min<int>(keys, static_cast<int>(schema.keys.size())); ++k) {
    const KeyDef& key = schema.keys[k - 1];
    const KeySpec& section = keySpecs[k - 1];
    if (section.length != key.length) {
      problems.push_back("key " + std::to_string(k) + " (" + key.name + ") is " +
                         std::to_string(key.length) + " bytes in the schema, " +
                         std::to_string(section.length) + " in the index file");
    }
    if (section.duplicates != key.duplicates) {
      problems.push_back("key " + std::to_string(k) + " (" + key.name + ") " +
                         (key.duplicates ? "allows" : "refuses") +
                         " duplicates in the schema but not in the index file");
    }
  }
  return problems;
}

}  // namespace kestro::schema
