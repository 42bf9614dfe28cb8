// What every command on one key needs (find, range, rank, at, stats): the open files, the schema,
// the key number and its length, and the one rule that turns a value typed by a user into the
// key the library compares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"
#include "base/file_path.h"
#include "base/format_options.h"

namespace kestro_cli {

class KeyLookup {
 public:
  // Opens FILE for reading, checks the schema against it and resolves the key argument.
  KeyLookup(const std::string& file, const std::string& schemaOption, const std::string& keyOption,
            const std::string& format);

  // A value as the index compares it: encoded (schema) or taken as bytes (hex or raw), then cut
  // to the key's length as the library cuts every key it is given. A note on stderr says so when
  // a value was cut. partial: with a schema, fewer parts than the key has (a prefix).
  std::string KeyOf(const std::string& value, bool hex, bool* partial = nullptr) const;

  // Reads record ref and prints it with its entry.
  void Print(RecordPrinter& printer, int32_t ref, int64_t rank, const std::string& entryKey);
  // A stored key for people, escaped for a terminal.
  std::string Shown(const std::string& keyBytes) const;
  int32_t Entries() const;  // entries of the key
  kestro::Index Index() const { return block->index(key); }

  FilePath path;
  std::optional<Schema> schema;
  std::unique_ptr<Block> block;
  int key = 0;
  int keyLength = 0;
  OutputFormat format = OutputFormat::Text;

 private:
  std::vector<uint8_t> record_;
};

}  // namespace kestro_cli
