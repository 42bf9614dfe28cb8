// kestro/schema/writer.hpp: records and index entries written out: text for people, CSV, JSON
// lines, or hex. With a schema the fields are decoded; without one the record's bytes are shown.
// Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_WRITER_HPP
#define KESTRO_SCHEMA_WRITER_HPP

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "kestro/schema/document.hpp"

namespace kestro::schema {

enum class OutputFormat { Text, Csv, Tsv, Json, Hex };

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
  // Loadable: CSV, TSV and JSON lines hold the fields and nothing else, as InputReader reads them
  // back (no record number, rank or key; JSON objects flat). Lookups show those columns.
  void SetLoadable(bool loadable) { loadable_ = loadable; }
  void Header();  // the CSV or TSV header; nothing for the other formats
  void Print(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
             const EntryColumns* entry = nullptr);

 private:
  char Delimiter() const { return format_ == OutputFormat::Tsv ? '\t' : ','; }
  // One line of each kind of format.
  std::string TextLine(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                       const EntryColumns* entry) const;
  std::string DelimitedLine(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                            const EntryColumns* entry) const;
  std::string JsonLine(int32_t n, const uint8_t* bytes, int32_t length, bool isFree,
                       const EntryColumns* entry) const;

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
// A cell of delimited text, quoted when it holds the delimiter, a quote, a line break, or
// spaces at either end (which other readers trim).
std::string CsvCell(const std::string& text, char delimiter = ',');
// JSON text; bytes of strings that are not UTF-8 are written as \udcNN escapes (escapes.hpp).
std::string JsonText(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_WRITER_HPP
