// Choosing records by field values.
#include "examine/record_filter.h"

#include <cstring>

#include "base/errors.h"
#include "base/file_path.h"

namespace kestro_cli {

// Turns each FIELD=VALUE condition into the bytes its field would hold, once at construction, so
// that Matches is a plain byte comparison per condition and needs no schema. Conditions are joined
// by "and"; a filter made from none accepts every record, which is why the schema is asked for
// only after the check for an empty list.
RecordFilter::RecordFilter(const std::vector<std::string>& conditions,
                           const std::optional<Schema>& schema, const std::string& file) {
  if (conditions.empty()) return;
  if (!schema) {
    UsageError(file + ": --where needs a schema to find the fields by (--schema, or " +
               ParseFilePath(file).schemaFile() + ")");
  }
  std::vector<uint8_t> scratch = EmptyRecord(*schema);
  for (const std::string& condition : conditions) {
    // The first '=' divides the condition, so NOTE=a=b looks for a=b in the field NOTE.
    const size_t equals = condition.find('=');
    if (equals == std::string::npos) UsageError("--where " + condition + ": write FIELD=VALUE");
    const std::string name = condition.substr(0, equals);
    const int index = schema->FieldIndex(name);
    if (index < 0) {
      std::string names;
      for (const Field& field : schema->fields) names += (names.empty() ? "" : ", ") + field.name;
      UsageError("--where " + condition + ": the schema has no field \"" + name + "\" (" + names +
                 ")");
    }
    const Field& field = schema->fields[static_cast<size_t>(index)];
    try {
      EncodeFieldText(field, condition.substr(equals + 1), scratch.data());
    } catch (const InputError& e) {
      UsageError("--where " + condition + ": " + e.what());
    }
    // One scratch record serves all the conditions, but only this field's slice is kept from it.
    conditions_.push_back(
        {field.offset, std::string(reinterpret_cast<const char*>(scratch.data()) + field.offset,
                                   static_cast<size_t>(field.length))});
  }
}

bool RecordFilter::Matches(const uint8_t* record) const {
  for (const Condition& c : conditions_) {
    if (std::memcmp(record + c.offset, c.bytes.data(), c.bytes.size()) != 0) return false;
  }
  return true;
}

}  // namespace kestro_cli
