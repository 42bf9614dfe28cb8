// kestro/schema/reader.hpp: rows of input as record images: delimited text (CSV, TSV, ...) with a
// header row that names the fields, or JSON lines (one flat object per line, members named after
// the fields). Each row becomes a record image; a row that does not fit is reported with its line
// number. Input is taken as it comes: a UTF-8 byte-order mark is skipped, comment lines can be
// skipped, missing trailing cells are stored empty, and columns or members that the schema does not
// name are ignored. Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_READER_HPP
#define KESTRO_SCHEMA_READER_HPP

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "kestro/schema/document.hpp"

namespace kestro::schema {

enum class InputFormat { Csv, JsonLines };

struct InputOptions {
  char delimiter = ',';
  int comment = -1;         // a line whose first byte is this one is skipped; -1: none
  bool strictRows = false;  // refuse rows with fewer cells than the header
};

struct InputRow {
  int64_t line = 0;             // where the row begins, counted from 1
  std::vector<uint8_t> record;  // the record image when error is empty
  std::string error;            // why the row was refused
};

// Buffered bytes of a stream, read in large blocks (a stream's get() per byte costs more than
// parsing it).
class ByteSource {
 public:
  explicit ByteSource(std::istream& in) : in_(in) {}
  int get() { return at_ < end_ || Fill() ? static_cast<unsigned char>(buffer_[at_++]) : -1; }
  int peek() { return at_ < end_ || Fill() ? static_cast<unsigned char>(buffer_[at_]) : -1; }
  // Skips a UTF-8 byte-order mark at the current position, if there is one.
  void SkipByteOrderMark();

 private:
  bool Fill();

  std::istream& in_;
  char buffer_[1 << 16];
  size_t at_ = 0;
  size_t end_ = 0;
};

class InputReader {
 public:
  // Reads the CSV header at once; a missing header, one naming a field twice or none at all is
  // refused with a SchemaError.
  InputReader(std::istream& in, InputFormat format, const Schema& schema, const std::string& source,
              const InputOptions& options = {});
  bool Next(InputRow& row);  // false at the end of the input

  // Names of columns (CSV) or members (JSON lines) that the schema does not name and that were
  // first met since the last call; they are ignored.
  std::vector<std::string> TakeIgnoredNames();
  // Rows that had fewer cells than the header, whose missing cells were stored empty.
  int64_t shortRows() const { return shortRows_; }

 private:
  bool NextCsvRecord(std::vector<std::string>& cells, int64_t& line, std::string& error);
  // A byte inside a quoted cell: a doubled quote is one quote, a single one closes the cell.
  void TakeQuotedByte(int c, std::string& cell, bool& quoted);
  // The input ended inside the quote opened on quoteLine; previous is the last byte read.
  std::string UnclosedQuote(int64_t quoteLine, int previous) const;
  bool NextCsvRow(InputRow& row);
  bool NextJsonRow(InputRow& row);
  bool SkipBlankAndCommentLines(int& c);
  void StartRecord(std::vector<uint8_t>& record) const;
  void Ignore(const std::string& name);

  ByteSource bytes_;
  InputFormat format_;
  const Schema& schema_;
  InputOptions options_;
  std::vector<int> columns_;  // field index per CSV column, -1 for a column that is ignored
  std::vector<std::string> ignored_;
  size_t ignoredTaken_ = 0;
  int64_t shortRows_ = 0;
  int64_t line_ = 0;  // lines consumed so far
};

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_READER_HPP
