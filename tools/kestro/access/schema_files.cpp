// Finding a command's schema and resolving key arguments through it.
#include "access/schema_files.h"

#include <sys/stat.h>

#include "base/errors.h"

namespace kestro_cli {

// Settles which schema and which key a command works with. An explicit schema option wins over the
// file beside the data, and having neither is a valid result that callers must handle. Key
// arguments are tried as schema names first, then as numbers, and end in a usage error.
std::optional<Schema> FindSchema(const FilePath& path, const std::string& option) {
  if (!option.empty()) return kestro::schema::LoadSchemaFile(option);
  struct stat st {};
  if (::stat(path.schemaFile().c_str(), &st) == 0)
    return kestro::schema::LoadSchemaFile(path.schemaFile());
  return std::nullopt;
}

std::vector<std::string> SchemaMismatches(const Schema& schema, const Block& block) {
  return kestro::schema::SchemaMismatches(schema, block.recordLength(), block.keySpecs());
}

int ResolveKey(const std::string& argument, const std::optional<Schema>& schema, int keyCount) {
  if (schema) {
    const int index = schema->KeyIndex(argument);
    if (index >= 0) return index + 1;
  }
  int number = 0;
  try {
    size_t used = 0;
    number = std::stoi(argument, &used);
    // stoi stops at the first character it cannot use: "12x" gives 12 with used at 2 of 3, so it
    // is refused.
    if (used != argument.size()) number = 0;
  } catch (const std::exception&) {
    number = 0;
  }
  if (number < 1 || number > keyCount) {
    std::string known;
    if (schema) {
      for (const KeyDef& k : schema->keys) known += (known.empty() ? "" : ", ") + k.name;
    }
    UsageError("no key \"" + argument + "\": give a key number 1.." + std::to_string(keyCount) +
               (known.empty() ? std::string() : " or a key name (" + known + ")"));
  }
  return number;
}

}  // namespace kestro_cli
