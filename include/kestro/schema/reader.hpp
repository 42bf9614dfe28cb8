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
#include <string_view>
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

// The 64-bit FNV-1a digest of bytes, carried on from `digest` (kEmptyDigest for none yet): the
// digest an input reader keeps of what it has taken.
constexpr uint64_t kEmptyDigest = 14695981039346656037ull;
uint64_t DigestBytes(std::string_view bytes, uint64_t digest = kEmptyDigest);

// Buffered bytes of a stream, read in large blocks (a stream's get() per byte costs more than
// parsing it). It tells how many bytes were taken and a digest of them, so that a reader can
// name the exact place it reached and later check that an input begins with the same bytes.
class ByteSource {
 public:
  explicit ByteSource(std::istream& in) : in_(in) {}
  int get() { return at_ < end_ || Fill() ? static_cast<unsigned char>(buffer_[at_++]) : -1; }
  int peek() { return at_ < end_ || Fill() ? static_cast<unsigned char>(buffer_[at_]) : -1; }
  // Skips a UTF-8 byte-order mark at the current position, if there is one.
  void SkipByteOrderMark();
  // The bytes taken by get() (and a skipped mark) from the start of the stream.
  int64_t taken() const { return base_ + static_cast<int64_t>(at_); }
  // The digest of those bytes (DigestBytes).
  uint64_t digest();

 private:
  bool Fill();
  void DigestUpTo(size_t end);

  std::istream& in_;
  char buffer_[1 << 16];
  size_t at_ = 0;
  size_t end_ = 0;
  int64_t base_ = 0;     // bytes of the stream before buffer_
  size_t digested_ = 0;  // bytes of buffer_ in digest_
  uint64_t digest_ = kEmptyDigest;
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
  // After Next: the input's bytes up to the end of the row (its line end included) and their
  // digest (see ByteSource).
  int64_t taken() const { return bytes_.taken(); }
  uint64_t digest() { return bytes_.digest(); }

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
