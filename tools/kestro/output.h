// Printing records and index entries: text for people, CSV, JSON lines, or hex. With a schema
// the fields are decoded; without one the record's bytes are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "schema.h"

namespace kestro_cli {

enum class OutputFormat { Text, Csv, Json, Hex };
OutputFormat ParseOutputFormat(const std::string& name);

// An index entry shown beside its record.
struct EntryColumns {
  int64_t rank = 0;
  std::string key;  // stored key bytes
};

class RecordPrinter {
 public:
  // keyNumber > 0: every line carries an entry of that key (rank and key columns).
  RecordPrinter(std::ostream& out, OutputFormat format, const std::optional<Schema>& schema,
                int keyNumber, bool showFree);
  // Loadable: CSV and JSON lines hold the fields and nothing else, as load reads them back (no
  // record number, rank or key; JSON objects flat). Lookups show those columns.
  void SetLoadable(bool loadable) { loadable_ = loadable; }
  void Header();  // the CSV header; nothing for the other formats
  void Print(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
             const EntryColumns* entry = nullptr);

 private:
  std::ostream& out_;
  OutputFormat format_;
  const std::optional<Schema>& schema_;
  int keyNumber_;
  bool showFree_;
  bool loadable_ = false;
};

// A record as a JSON object of its fields, or {"bytes": hex} without a schema.
nlohmann::ordered_json RecordJson(const std::optional<Schema>& schema, const uint8_t* bytes,
                                  int32_t length);
// "id=17 name=\"JOHN SMITH\"", or the bytes as text (unprintable ones as '.').
std::string RecordText(const std::optional<Schema>& schema, const uint8_t* bytes, int32_t length);
std::string CsvCell(const std::string& text);
// JSON text; bytes of strings that are not UTF-8 are written as \udcNN escapes (byte_escape.h).
std::string JsonText(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace kestro_cli
