// --where FIELD=VALUE: records chosen by the values of their fields, keys or not. A record is
// chosen when every condition holds: the field holds the value as load would store it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/schema_files.h"

namespace kestro_cli {

class RecordFilter {
 public:
  // Usage errors name the condition: an unknown field, a value the field cannot hold, or
  // conditions without a schema to read the fields by.
  // file is the FILE argument, which a refusal names.
  RecordFilter(const std::vector<std::string>& conditions, const std::optional<Schema>& schema,
               const std::string& file);

  bool Matches(const uint8_t* record) const;
  bool empty() const { return conditions_.empty(); }

 private:
  struct Condition {
    int offset = 0;
    std::string bytes;  // the field's bytes holding the value
  };
  std::vector<Condition> conditions_;
};

}  // namespace kestro_cli
